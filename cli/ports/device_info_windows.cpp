// What Windows says about a COM port, for `ampflash probe`: its friendly
// name, driver service and USB ids from SetupAPI, and the latency timer where
// the driver keeps one in the device's registry key.
#include "cli/ports/device_info.h"
#include "platform/serial/com_port_names.h"
#include "platform/serial/port_catalog.h"

namespace cli {

DeviceInfo DescribeDevice(const std::string& path) {
    DeviceInfo info;
    if (!platform::ComPortExists(path)) {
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

bool IsLocalDevice(const std::string& device) { return platform::IsComPortName(device); }

}  // namespace cli
