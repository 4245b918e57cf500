// Finding one port in the catalogue: the same on every platform, which only
// tells what the same device is (SameSerialDevice).
#include <algorithm>

#include "platform/serial/port_catalog.h"

namespace platform {

const SerialPortInfo* FindSerialPortIn(const std::vector<SerialPortInfo>& ports, const std::string& path) {
    for (const SerialPortInfo& p : ports) {
        if (std::find(p.by_id.begin(), p.by_id.end(), path) != p.by_id.end() || SameSerialDevice(path, p.device))
            return &p;
    }
    return nullptr;
}

std::optional<SerialPortInfo> FindSerialPort(const std::string& path) {
    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    if (const SerialPortInfo* p = FindSerialPortIn(ports, path)) return *p;
    return std::nullopt;
}

}  // namespace platform
