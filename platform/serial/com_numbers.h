// COM1..COM4: numbers for the serial devices of this machine, as the
// operating system of the window gives them: a device gets a number the first
// time it is seen, and keeps it.
//
// Order for new devices: USB adapters first (by their /dev/serial/by-id name),
// then on-board UARTs with hardware behind them; each takes the lowest free
// number. The active kernel console never gets one. The numbers are kept in
// $XDG_STATE_HOME/ampflash/com-ports (~/.local/state/... when unset), one line
// per number:
//
//   COM1 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
//   COM2 /dev/ttyS1 assigned
//   none /dev/serial/by-id/usb-Prolific_...
//
// "assigned" marks a number the user set; "none" a device the user took a
// number from, which gets no number again until one is assigned. The file is
// replaced atomically under a lock; a damaged one is set aside as
// com-ports.damaged with one warning on stderr: its lines that still read
// are kept, the devices of the others are numbered again.
//
// AMPFLASH_COMn overrides COMn for one run (a device path, a bare /dev name,
// rfc2217://HOST:PORT, sim:NAME); the kept numbers are then not consulted.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kComPortCount = 4;
// AMPFLASH_COM<number>: what COM<number> stands for in this run.
inline constexpr const char* kComVariablePrefix = "AMPFLASH_COM";

struct ComNumber {
    // kSystem: the operating system numbers its ports itself (Windows).
    enum class Source { kNone, kEnvironment, kAssigned, kAutomatic, kSystem };

    int number = 0;  // 1..4
    Source source = Source::kNone;
    std::string variable;  // kEnvironment: "AMPFLASH_COM2"
    std::string kept;      // kAssigned, kAutomatic: the device as kept in the file
    // What the number opens now: a device node, a path, rfc2217://..., sim:...;
    // empty when no device is behind the number (the open fails).
    std::string target;
    // Whether the device is here: set for local paths, unset for URLs.
    std::optional<bool> present;
    bool console = false;  // the kept device is now the kernel console: not used
};

// What COM<number> stands for now. Numbers any device seen for the first
// time (which may write the file); with AMPFLASH_COM<number> set, reads
// nothing but the variable.
ComNumber LookupComNumber(int number);

// COM1..COM4 as LookupComNumber gives them, from one look at the devices.
std::vector<ComNumber> ListComNumbers();

// The file the numbers are kept in; empty where the system numbers its ports
// itself (Windows).
std::string ComNumbersFile();

// Where the numbers come from, for people: "kept in FILE", or the system's own.
std::string DescribeComNumbering();

// Gives COM<number> to `device` (a path or a bare /dev name), which loses any
// number it had; the device that had COM<number> is numbered again as a new
// one. False with *error set for a device that is not here, not a serial
// device or the kernel console, or when the file cannot be written.
// *kept_as gets the name the device is kept under (its by-id link where it
// has one); *replaced the device that had the number, if any.
bool AssignComNumber(int number, const std::string& device, std::string* error, std::string* kept_as,
                     std::string* replaced);

// Takes COM<number> from its device, which gets no number again until one is
// assigned. *was gets that device (empty when the number was free).
bool UnassignComNumber(int number, std::string* error, std::string* was);

// The path a bare /dev name stands for ("ttyUSB0" -> "/dev/ttyUSB0"); other
// names unchanged.
std::string DevicePathOfName(const std::string& name);

// "ttyUSB0": a name of /dev, without a directory or a scheme.
bool IsBareDeviceName(const std::string& name);

}  // namespace platform
