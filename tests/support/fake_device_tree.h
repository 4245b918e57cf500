// A directory that stands for /sys, /dev and /proc/cmdline of a machine with
// the serial devices a test plugs in, laid out as the kernel and udev lay them
// out (relative links from /sys/class/tty into /sys/devices, by-id links
// "../../ttyUSB0"). While the tree lives, AMPFLASH_TEST_DEVICE_ROOT points at
// it and XDG_STATE_HOME at a state directory of its own; both are restored
// afterwards, and programs started meanwhile inherit them.
//
// A device node is an empty file, or a link to a real tty when the test gives
// one (a pseudo-terminal of ampflash-sim), so that opening it reaches that tty.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace ampflash::test {

struct FakeUsbAdapter {
    std::string name = "ttyUSB0";          // kernel name: ttyUSB* (a usb-serial port) or ttyACM*
    std::string driver = "ftdi_sio";
    std::string usb_path = "1-2";          // the USB socket: "1-2", "1-4.3"
    std::string vendor_id = "0403", product_id = "6001";
    std::string manufacturer = "FTDI", product = "FT232R USB UART", serial = "A1B2C3";
    std::string by_id;                     // default: made from the strings, as udev makes it
    std::string node_target;               // the node links here (a pty); empty: an empty file
    std::string latency_timer;             // the port's latency_timer in ms (FTDI); empty: none
};

struct FakeUart {
    FakeUart(std::string n = "ttyS0", std::string p = "0x3F8", int t = 4)
        : name(std::move(n)), port(std::move(p)), type(t) {}
    std::string name;
    std::string port;  // I/O port
    int type;          // 0: no UART at this slot
    std::string driver = "serial";
    std::string node_target;
    std::string flags;  // /sys/class/tty/NAME/flags ("0x2000": low latency); empty: none
};

class FakeDeviceTree {
public:
    FakeDeviceTree();
    ~FakeDeviceTree();
    FakeDeviceTree(const FakeDeviceTree&) = delete;
    FakeDeviceTree& operator=(const FakeDeviceTree&) = delete;

    const std::string& root() const { return root_; }
    const std::string& state_home() const { return state_; }
    // The kept COM numbers (XDG_STATE_HOME/ampflash/com-ports).
    std::string NumbersFile() const { return state_ + "/ampflash/com-ports"; }
    // root + "/dev/" + name.
    std::string Node(const std::string& name) const { return root_ + "/dev/" + name; }
    // root + "/dev/serial/by-id/" + the adapter's link name.
    std::string ById(const FakeUsbAdapter& a) const;

    // Plugs in; returns the by-id link.
    std::string Plug(const FakeUsbAdapter& a);
    void AddUart(const FakeUart& u);
    // Unplugs: the tty leaves sysfs, its node and by-id links go.
    void Unplug(const std::string& name);
    // /sys/class/tty/console/active and /proc/cmdline.
    void SetConsoles(const std::string& active, const std::string& cmdline);

private:
    std::string dir_, root_, state_;
    std::optional<std::string> old_root_, old_state_;
};

}  // namespace ampflash::test
