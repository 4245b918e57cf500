// What a port name stands for on POSIX, and the ports file read.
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

}  // namespace

std::string ReadPortsFileText(const std::string& path, std::size_t limit, std::string* text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::strerror(errno);
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            return std::strerror(saved);
        }
        text->append(buf, static_cast<std::size_t>(n));
        if (text->size() > limit) break;
    }
    ::close(fd);
    return {};
}

std::string PortDeviceShown(const std::string& port) { return RealPath(port); }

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

}  // namespace cli
