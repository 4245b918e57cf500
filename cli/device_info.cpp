#include "cli/device_info.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace cli {
namespace {

constexpr const char* kTtyDrivers = "/proc/tty/drivers";
constexpr const char* kSysTty = "/sys/class/tty/";
// The UART flag of the serial core that asks for low latency (ASYNC_LOW_LATENCY).
constexpr unsigned long kAsyncLowLatency = 1UL << 13;

std::string ReadLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) return {};
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The line of /proc/tty/drivers whose major and minor range hold `dev`:
// "name  /dev/prefix  major  minor-range  type".
std::string TtyDriver(dev_t dev, std::string* type) {
    std::ifstream f(kTtyDrivers);
    for (std::string line; std::getline(f, line);) {
        std::istringstream in(line);
        std::string name, prefix, minors, kind;
        unsigned major_number = 0;
        if (!(in >> name >> prefix >> major_number >> minors >> kind)) continue;
        if (major_number != major(dev)) continue;
        unsigned long first = std::strtoul(minors.c_str(), nullptr, 10), last = first;
        if (const std::size_t dash = minors.find('-'); dash != std::string::npos)
            last = std::strtoul(minors.c_str() + dash + 1, nullptr, 10);
        if (minor(dev) < first || minor(dev) > last) continue;
        *type = kind;
        return name;
    }
    return {};
}

}  // namespace

DeviceInfo DescribeDevice(const std::string& path) {
    DeviceInfo info;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        info.low_latency = "not known (not a character device)";
        return info;
    }
    std::string type;
    info.tty_driver = TtyDriver(st.st_rdev, &type);
    info.is_tty = !info.tty_driver.empty();
    info.pseudo = type.starts_with("pty");
    if (info.pseudo) {
        info.low_latency = "not applicable (a pseudo-terminal has no UART)";
        return info;
    }
    char real[PATH_MAX];
    const std::string name = BaseName(realpath(path.c_str(), real) ? std::string(real) : path);
    const std::string sys = kSysTty + name;
    if (realpath((sys + "/device/driver").c_str(), real)) info.bus_driver = BaseName(real);
    // A USB adapter's chip may buffer what it receives for a while before it
    // passes it on (FTDI: the latency timer); a UART of the serial core has
    // the low-latency flag.
    if (const std::string timer = ReadLine(sys + "/device/latency_timer"); !timer.empty()) {
        info.low_latency = "latency timer " + timer + " ms";
    } else if (const std::string flags = ReadLine(sys + "/flags"); !flags.empty()) {
        const unsigned long bits = std::strtoul(flags.c_str(), nullptr, 16);
        info.low_latency = (bits & kAsyncLowLatency) ? "on" : "off";
    } else {
        info.low_latency = "not known (the driver does not say)";
    }
    return info;
}

}  // namespace cli
