#include <cstdlib>

#include "cli/base/cli.h"
#include "cli/ports/port_arg.h"

namespace cli {

bool IsRfc2217Url(const std::string& s) {
    const std::string l = Lower(s);
    const std::string prefix = l.starts_with("rfc2217s://") ? "rfc2217s://" : "rfc2217://";
    if (l.substr(0, prefix.size()) != prefix) return false;
    // The scheme is matched in lower case, while the rest keeps its own case.
    std::string rest = s.substr(prefix.size());
    rest = rest.substr(0, rest.find('?'));  // options follow the address
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
    const std::string port = rest.substr(colon + 1);
    // At most five digits keeps strtol well in range before the 1..65535 check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long n = std::strtol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

}  // namespace cli
