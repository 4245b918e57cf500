#include "cli/ports/port_arg.h"

#include <cstdlib>
#include <optional>

#include "cli/base/cli.h"
#include "platform/serial/com_numbers.h"
#include "platform/serial/rfc2217_device.h"

namespace cli {
namespace {

// "COM" and digits, in any case: a COM port name, good or not.
bool LooksLikeComName(const std::string& s) {
    const std::string l = Lower(s);
    return l.size() > 3 && l.starts_with("com") && l.find_first_not_of("0123456789", 3) == std::string::npos;
}

// "COM1".."COM4" (any case) as 1..4.
std::optional<int> ComPortNumber(const std::string& s) {
    const std::string l = Lower(s);
    if (l.size() == 4 && l.starts_with("com") && l[3] >= '1' && l[3] <= '4') return l[3] - '0';
    return std::nullopt;
}

}  // namespace

std::string ParsePortArg(const std::string& v, PortArg* out) {
    if (auto com = ComPortNumber(v)) {
        out->com = *com;
        out->device.clear();
        return {};
    }
    if (IsRfc2217Url(v)) {
        // Its options too: a bad one is the user's to mend, not a port that
        // failed to open.
        if (std::string why = platform::Rfc2217AddressProblem(v); !why.empty())
            return "--port " + v + ": " + why;
    }
    if (v.starts_with('/') || IsRfc2217Url(v) || (v.starts_with("sim:") && v.size() > 4) ||
        (platform::IsBareDeviceName(v) && !LooksLikeComName(v))) {
        out->com = 1;
        out->device = v;
        return {};
    }
    return "--port takes COM1..COM4, a device path or name, rfc2217://HOST:PORT, rfc2217s://HOST:PORT or sim:NAME, "
           "not '" + v + "'";
}

void UsePortArg(const PortArg& port) {
    if (!port.device.empty()) setenv((std::string(platform::kComVariablePrefix) + "1").c_str(), port.device.c_str(), 1);
}

}  // namespace cli
