// What the system says about a local serial device, for `ampflash probe`:
// what it is, its driver, and how soon it passes received bytes on.
#pragma once

#include <string>

namespace cli {

struct DeviceInfo {
    bool present = false;
    bool pseudo = false;      // a pseudo-terminal
    std::string what;         // "pseudo-terminal", "ftdi_sio, USB 0403:6001 FTDI FT232R USB UART, serial A1B2C3"
    std::string latency;      // "latency timer 1 ms", "low latency off", or why it is not known
};

// `path` is a device path (symbolic links are followed; on Windows COMn or
// \\.\COMn).
DeviceInfo DescribeDevice(const std::string& path);

// True when `device` (what a port stands for) is a port of this machine that
// DescribeDevice can tell about, not a remote or simulated one.
bool IsLocalDevice(const std::string& device);

}  // namespace cli
