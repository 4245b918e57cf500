#include "cli/ports/port_arg.h"

#include <cstdlib>
#include <optional>

#include "cli/base/cli.h"
#include "platform/serial/com_numbers.h"
#include "platform/serial/rfc2217_device.h"

namespace cli {
namespace {

constexpr const char* kCom1Variable = "AMPFLASH_COM1";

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

// rfc2217://HOST:PORT or rfc2217s://HOST:PORT (over TLS) with a host and a
// port number 1..65535.
bool IsRfc2217Url(const std::string& s) {
    const std::string l = Lower(s);
    const std::string prefix = l.starts_with("rfc2217s://") ? "rfc2217s://" : "rfc2217://";
    if (l.substr(0, prefix.size()) != prefix) return false;
    std::string rest = s.substr(prefix.size());
    rest = rest.substr(0, rest.find('?'));  // options follow the address
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
    const std::string port = rest.substr(colon + 1);
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long n = std::strtol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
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
    if (!port.device.empty()) setenv(kCom1Variable, port.device.c_str(), 1);
}

}  // namespace cli
