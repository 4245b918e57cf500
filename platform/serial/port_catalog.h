// The serial devices of this machine as the kernel describes them: each tty
// with hardware behind it (/sys/class/tty/NAME/device), its driver, the USB
// adapter's descriptor strings, its /dev/serial/by-id names, and whether it
// is the active kernel console.
//
// Everything is read under the device root: "/" normally; a test points
// AMPFLASH_TEST_DEVICE_ROOT at a directory holding sys/, dev/ and proc/cmdline
// of its own. Paths handed out are real paths under that root, so they open
// as they stand.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct UsbAdapterInfo {
    std::string vendor_id;     // "0403" (idVendor)
    std::string product_id;    // "6001"
    std::string manufacturer;  // descriptor strings; empty when the adapter has none
    std::string product;
    std::string serial;
};

struct SerialPortInfo {
    enum class Kind { kUsb, kOnBoard };

    std::string name;    // kernel name: "ttyUSB0", "ttyS1"
    std::string device;  // its node: "/dev/ttyUSB0"
    Kind kind = Kind::kOnBoard;
    std::string driver;  // "ftdi_sio", "cdc_acm", "serial8250"; empty when unbound
    std::optional<UsbAdapterInfo> usb;
    std::string uart_port;           // on-board UART: its I/O port ("0x3F8"), if any
    std::vector<std::string> by_id;  // /dev/serial/by-id links to the node, sorted
    bool hardware = true;            // false: a /dev/ttyS* slot with no UART behind it
    bool present = false;            // the node exists
    bool console = false;            // the active kernel console
    // How soon received bytes reach a reader: "latency timer 16 ms" (a USB
    // adapter that buffers them, FTDI), "low latency on"/"off" (a UART of
    // the serial core); empty when the driver does not say.
    std::string latency;
    // Where the system names it for people: Windows's friendly name ("USB
    // Serial Port (COM3)"); empty where there is none (Linux).
    std::string friendly_name;
    // Where the facts came from, when that is worth telling: Windows lists a
    // port from SetupAPI or only from the registry; empty on Linux.
    std::string known_from;

    // The name that stays with the device: for a USB adapter its first by-id
    // link (vendor, product, serial number), else the node.
    const std::string& StableName() const { return by_id.empty() ? device : by_id.front(); }
};

// "" for "/", else the test's root, without a trailing slash.
std::string DeviceRoot();
// The node of a kernel name: DeviceRoot() + "/dev/" + name.
std::string DeviceNode(const std::string& name);

// The USB adapter a tty hangs from: the first directory at or above
// `device_dir` (the real path of /sys/class/tty/NAME/device) with an idVendor;
// nullopt for a tty with no USB device above it.
std::optional<UsbAdapterInfo> UsbAdapterOf(const std::string& device_dir);

// Every tty with a device behind it, in numbering order: USB adapters first
// (by stable name), then on-board UARTs (ttyS2 before ttyS10). Includes the
// /dev/ttyS* slots without a UART (hardware false) and the console.
std::vector<SerialPortInfo> ListSerialPorts();

// The kernel names of the active consoles: /sys/class/tty/console/active and
// every console= of the kernel command line ("ttyS0" for "console=ttyS0,115200").
std::vector<std::string> KernelConsoleNames();

// How `path` reaches the active kernel console, if it does.
enum class ConsoleMatch {
    kNone,
    // The console's own tty (/dev/ttyS0, a link to it, a node with its device
    // number): a serial line that --allow-console may open.
    kConsoleDevice,
    // A name of the console that is no serial line: /dev/console, /dev/tty0
    // and the active virtual terminal, /dev/tty (the caller's terminal).
    kAlias,
};
ConsoleMatch MatchKernelConsole(const std::string& path);

// True when `path` is, or leads to, the active kernel console under any of
// its names (MatchKernelConsole is not kNone).
bool IsKernelConsole(const std::string& path);

// True when both paths lead to one device: the same path, the same file after
// symbolic links (a by-id link and its node), or character devices with the
// same device number.
bool SameSerialDevice(const std::string& a, const std::string& b);

// The catalogue entry that `path` leads to (a node, a by-id link, any other
// link to the node); nullopt for anything else (a pty, a missing file).
std::optional<SerialPortInfo> FindSerialPort(const std::string& path);

// The same, among `ports` (a catalogue already listed); nullptr for none.
const SerialPortInfo* FindSerialPortIn(const std::vector<SerialPortInfo>& ports, const std::string& path);

}  // namespace platform
