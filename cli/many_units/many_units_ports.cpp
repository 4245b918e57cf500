// The ports of a run on many units: the ports file, and which two names are
// one device.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/base/cli.h"
#include "cli/many_units/many_units.h"
#include "cli/ports/port_arg.h"
#include "cli/base/text.h"
#include "platform/serial/com_numbers.h"
#include "platform/serial/serial_device.h"

namespace cli {
namespace {

constexpr std::string_view kRfc2217 = "rfc2217://";
constexpr std::string_view kRfc2217s = "rfc2217s://";  // the same server, over TLS
constexpr std::string_view kSim = "sim:";
constexpr std::size_t kMaxPortsFileBytes = 1 << 20;  // far more than any bench has lines

// A line of a ports file (a binary one, maybe) in a message: its control
// characters escaped, at most kShownBytes of it.
constexpr std::size_t kShownBytes = 80;
std::string Shown(const std::string& s) {
    return Printable(s.substr(0, kShownBytes)) + (s.size() > kShownBytes ? "..." : "");
}

std::string Trim(const std::string& s) {
    const std::size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// rfc2217://HOST:PORT[/][?options] (or rfc2217s://): every address HOST resolves to, with
// PORT; the name itself when it does not resolve (the unit then fails alone,
// saying so, when it opens its port).
std::vector<std::string> EndpointKeys(const std::string& url) {
    std::string rest = url.substr(url.find("//") + 2);
    rest = rest.substr(0, rest.find('?'));
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const std::size_t colon = rest.rfind(':');
    std::string host = Lower(rest.substr(0, colon));
    const std::string port = colon == std::string::npos ? "" : std::to_string(std::atoi(rest.c_str() + colon + 1));
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<std::string> keys;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(found, freeaddrinfo);
        for (const addrinfo* a = found; a; a = a->ai_next) {
            char address[NI_MAXHOST];
            if (getnameinfo(a->ai_addr, a->ai_addrlen, address, sizeof address, nullptr, 0, NI_NUMERICHOST) == 0)
                keys.push_back("tcp:" + std::string(address) + ":" + port);
        }
    }
    if (keys.empty()) keys.push_back("tcp:" + host + ":" + port);
    return keys;
}

// The path with every link followed; as it stands when it does not exist.
std::string RealPath(const std::string& name) {
    const std::string path = platform::DevicePathOfName(name);
    std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
    return real ? real.get() : path;
}

// Two port names for a sentence.
std::string Pair(const std::string& a, const std::string& b) { return "'" + a + "' and '" + b + "'"; }

}  // namespace

std::vector<PortLine> PortsFileLines(const std::string& text) {
    std::vector<PortLine> ports;
    std::size_t at = 0;
    for (int number = 1; at <= text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        line = Trim(line.substr(0, line.find('#')));
        if (!line.empty()) ports.push_back({number, line});
        at = end + 1;
    }
    return ports;
}

std::vector<std::string> ParsePortsFile(const std::string& text) {
    std::vector<std::string> ports;
    for (PortLine& l : PortsFileLines(text)) ports.push_back(std::move(l.port));
    return ports;
}

std::string ReadPortsFile(const std::string& path, std::vector<std::string>* ports) {
    const std::string name = "--ports-file " + path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return name + ": cannot be read: " + std::strerror(errno);
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            return name + ": cannot be read: " + std::strerror(saved);
        }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxPortsFileBytes) {
            ::close(fd);
            return name + ": more than " + std::to_string(kMaxPortsFileBytes / 1024) +
                   " KiB: not a ports file (one port a line)";
        }
    }
    ::close(fd);
    const std::vector<PortLine> lines = PortsFileLines(text);
    if (lines.empty()) return name + ": names no port (one port a line; '#' starts a comment)";
    for (const PortLine& l : lines) {
        const std::string where = name + ", line " + std::to_string(l.line) + ": ";
        const auto bad = std::find_if(l.port.begin(), l.port.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        });
        if (bad != l.port.end())
            return where + "'" + Shown(l.port) + "' holds a control character at column " +
                   std::to_string(bad - l.port.begin() + 1) + ": not a port (a binary file?)";
        PortArg parsed;
        if (const std::string why = ParsePortArg(l.port, &parsed); !why.empty()) return where + why;
        ports->push_back(l.port);
    }
    return {};
}

std::string UnitLimitProblem(std::size_t units) {
    std::size_t limit = kDefaultMaxUnits;
    if (const char* v = std::getenv(kMaxUnitsVariable); v && *v) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (*end || n == 0 || v[0] == '-')
            return std::string(kMaxUnitsVariable) + "='" + Shown(v) + "' is not a number of units (1 or more)";
        limit = static_cast<std::size_t>(n);
    }
    if (units <= limit) return {};
    return std::to_string(units) + " units, more than " + std::to_string(limit) +
           " at once (each unit is a process of its own); split the ports into several runs, or raise the limit with " +
           kMaxUnitsVariable + "=" + std::to_string(units);
}

std::vector<std::string> PortKeys(const std::string& given) {
    std::string port = given;
    // COMn stands for whatever it maps to in this process.
    const std::string l = Lower(port);
    if (l.size() == 4 && l.starts_with("com") && l[3] >= '1' && l[3] <= '4') {
        const std::string device = platform::ResolvePortName("COM" + l.substr(3));
        if (device.empty()) return {"com:" + l.substr(3)};
        port = device;
    }
    if (Lower(port.substr(0, kRfc2217.size())) == kRfc2217 || Lower(port.substr(0, kRfc2217s.size())) == kRfc2217s)
        return EndpointKeys(port);
    if (port.starts_with(kSim)) return {"sim:" + port.substr(kSim.size())};
    const std::string path = platform::DevicePathOfName(port);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return {"chr:" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev))};
    // Not there (the unit will say so) or not a device: by its real path.
    return {"path:" + RealPath(path)};
}

std::string SamePorts(const std::vector<std::string>& ports) {
    std::vector<std::vector<std::string>> keys;
    keys.reserve(ports.size());
    for (const std::string& p : ports) keys.push_back(PortKeys(p));
    for (std::size_t i = 0; i < ports.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            for (const std::string& k : keys[i]) {
                if (std::find(keys[j].begin(), keys[j].end(), k) == keys[j].end()) continue;
                const std::string what = k.starts_with("tcp:")   ? "the same RFC 2217 server (" + k.substr(4) + ")"
                                         : k.starts_with("chr:") ? "the same device (" + RealPath(ports[i]) + ")"
                                                                 : "the same port";
                return "the ports " + Pair(ports[j], ports[i]) + " are " + what +
                       ": each unit needs a port of its own";
            }
        }
    }
    return {};
}

}  // namespace cli
