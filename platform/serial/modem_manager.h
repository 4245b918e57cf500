// ModemManager opens every new USB serial (ttyUSB) and CDC-ACM (ttyACM) port
// it may take for a modem and sends it AT commands. On the amplifier's line
// those bytes would land in the middle of an update. A udev rule that sets
// ID_MM_DEVICE_IGNORE=1 for the adapter keeps it away.
#pragma once

#include <string>

namespace platform {

// Where the system's state is read from; tests point these at a fake tree.
struct SystemRoots {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string udev_data = "/run/udev/data";
};

// A warning for `device` (a local device path) when ModemManager runs and the
// device is a USB serial or CDC-ACM port it has not been told to ignore:
// what may happen and the udev rule for this adapter. Empty otherwise.
std::string ModemManagerWarning(const std::string& device, const SystemRoots& roots = {});

}  // namespace platform
