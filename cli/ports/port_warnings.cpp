/*
 * Resolves a COM name to its device and returns its ModemManager and remote-port warnings, empty
 * ones kept.
 */
#include "cli/ports/port_reasons.h"
#include "platform/serial/modem_manager.h"
#include "platform/serial/rfc2217_device.h"
#include "platform/serial/serial_device.h"

namespace cli {

std::vector<std::string> PortWarnings(const std::string& port_name) {
    const std::string device = platform::ResolvePortName(port_name);
    return {platform::ModemManagerWarning(device), platform::RemotePortWarning(device)};
}

}  // namespace cli
