// --port on Windows: the window's four ports, which are Windows's own COM1..
// COM4 (kernel32 opens them; no device stands in for them here).
#include "cli/ports/port_arg.h"

#include "cli/base/cli.h"

namespace cli {

std::string ParsePortArg(const std::string& value, PortArg* out) {
    const std::string l = Lower(value);
    if (l.size() == 4 && l.starts_with("com") && l[3] >= '1' && l[3] <= '4') {
        out->com = l[3] - '0';
        out->device.clear();
        return {};
    }
    return "--port takes COM1..COM4 in the Windows build, not '" + value + "'";
}

// Nothing stands in for a port on Windows: ParsePortArg leaves no device.
void UsePortArg(const PortArg&) {}

}  // namespace cli
