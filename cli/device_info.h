// What the system says about a local serial device, for `ampflash probe`:
// the kernel's driver for it and whether it runs in low-latency mode.
#pragma once

#include <string>

namespace cli {

struct DeviceInfo {
    bool is_tty = false;      // a character device with a tty driver
    bool pseudo = false;      // a pseudo-terminal
    std::string tty_driver;   // from /proc/tty/drivers: "serial", "usbserial", "pty_slave"...
    std::string bus_driver;   // the device's driver in sysfs: "serial8250", "ftdi_sio"...
    std::string low_latency;  // "on", "off", "latency timer 16 ms", or why it is not known
};

// `path` is a device path (symbolic links are followed).
DeviceInfo DescribeDevice(const std::string& path);

}  // namespace cli
