// What Windows says about a COM port, for `ampflash probe`: its friendly
// name, driver service and USB ids from SetupAPI, and the latency timer where
// the driver keeps one in the device's registry key.
#include <windows.h>

#include <cctype>

#include "cli/ports/device_info.h"
#include "platform/serial/port_catalog.h"

namespace cli {
namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::string_view kComPrefix = "COM";
constexpr DWORD kDosTargetSize = 1024;

std::string PortName(const std::string& device) {
    std::string name = device.starts_with(kDevicePrefix) ? device.substr(kDevicePrefix.size()) : device;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

}  // namespace

DeviceInfo DescribeDevice(const std::string& path) {
    DeviceInfo info;
    char target[kDosTargetSize];
    if (::QueryDosDeviceA(PortName(path).c_str(), target, sizeof target) == 0) {
        info.latency = "not known (no such device)";
        return info;
    }
    info.present = true;
    const std::optional<platform::SerialPortInfo> port = platform::FindSerialPort(path);
    if (!port) {
        info.what = "a device Windows does not list as a COM port";
        info.latency = "not known (Windows does not list the port)";
        return info;
    }
    std::string what = port->friendly_name;
    auto add = [&what](const std::string& part) { what += (what.empty() ? "" : ", ") + part; };
    if (!port->driver.empty()) add(port->driver);
    if (const auto& usb = port->usb) {
        add("USB " + usb->vendor_id + ":" + usb->product_id);
        if (!usb->serial.empty()) add("serial " + usb->serial);
    }
    // Where it came from; a port only the registry names says there that its
    // driver is not known.
    if (!port->known_from.empty()) add(port->known_from);
    info.what = what;
    info.latency = port->latency.empty() ? "not known (no latency timer in what Windows says of the port)"
                                         : port->latency;
    return info;
}

bool IsLocalDevice(const std::string& device) {
    const std::string name = PortName(device);
    return name.size() > kComPrefix.size() && name.starts_with(kComPrefix);
}

}  // namespace cli
