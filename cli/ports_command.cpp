// ampflash ports: the serial ports of this machine, and what COM1..COM4
// stand for now.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/text.h"
#include "platform/serial/serial_device.h"

namespace cli {
namespace {

constexpr std::string_view kUsage = "usage: ampflash ports\n";
constexpr std::string_view kHelp =
    "Lists the serial ports of this machine (/dev/ttyS*, /dev/ttyUSB*,\n"
    "/dev/ttyACM*) with the USB adapter's manufacturer, product and serial\n"
    "number where the system knows them and the /dev/serial/by-id names, then\n"
    "what COM1..COM4 stand for now. AMPFLASH_COM1..AMPFLASH_COM4 set a port to\n"
    "a device path or rfc2217://HOST:PORT; unset, COMn is /dev/ttyS(n-1).\n";

// The sysfs directory of each tty: Describe and NoUart read attributes under this plus the tty's
// name.
constexpr const char* kSysTty = "/sys/class/tty/";
constexpr const char* kById = "/dev/serial/by-id/*";
constexpr const char* kDevicePatterns[] = {"/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*"};
constexpr int kUsbLevels = 6;  // from the tty's device up to its USB device

// Matches of a shell pattern, empty when nothing matches or glob fails; globfree is called either
// way.
std::vector<std::string> Glob(const char* pattern) {
    std::vector<std::string> out;
    glob_t g{};
    if (glob(pattern, 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return out;
}

// First line of a file with trailing spaces and CRs trimmed, or empty when the file is missing or
// empty, so an attribute a driver lacks reads as empty.
std::string ReadLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) return {};
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

// The path with every link resolved, or empty when it cannot be resolved.
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path with no slash, or only the leading one, gives "/", which ends the upward walk in
// Describe.
std::string DirName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Natural order: ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            // Digit runs compare by value, so ttyS2 and ttyS10 compare 2 with 10; equal runs such
            // as "07" and "7" are both skipped.
            const unsigned long x = std::strtoul(a.c_str() + i, nullptr, 10);
            const unsigned long y = std::strtoul(b.c_str() + j, nullptr, 10);
            if (x != y) return x < y;
            while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) ++i;
            while (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) ++j;
            continue;
        }
        if (a[i] != b[j]) return a[i] < b[j];
        ++i, ++j;
    }
    // A string ran out: the one with fewer characters left sorts first, so ttyS1 precedes ttyS1a,
    // and equal strings give false.
    return a.size() - i < b.size() - j;
}

// One listed device: its /dev path, Describe's text and the by-id links that resolve to it.
struct PortInfo {
    std::string device;
    std::string description;
    std::vector<std::string> by_id;
};

// What the system says about /dev/NAME.
std::string Describe(const std::string& name) {
    const std::string sys = kSysTty + name;
    const std::string device = RealPath(sys + "/device");
    std::string text;
    // The driver of a USB adapter names its chip family (ftdi_sio, cdc_acm);
    // an on-board UART is told by its I/O port below.
    const std::string driver = BaseName(RealPath(sys + "/device/driver"));
    if (!driver.empty() && !name.starts_with("ttyS")) text = driver;
    // A USB adapter: its descriptor strings are on the USB device, a few
    // levels above the tty's interface.
    std::string dir = device;
    // Walks up from the tty's device at most kUsbLevels directories, stopping at "/" or at the
    // first with idVendor; with no device link, dir is empty and the walk is skipped.
    for (int level = 0; level < kUsbLevels && dir.size() > 1 && !dir.empty(); ++level, dir = DirName(dir)) {
        const std::string vid = ReadLine(dir + "/idVendor");
        if (vid.empty()) continue;
        const std::string pid = ReadLine(dir + "/idProduct");
        std::string usb = "USB " + vid + ":" + pid;
        for (const char* attr : {"manufacturer", "product"}) {
            const std::string v = ReadLine(dir + "/" + attr);
            if (!v.empty()) usb += " " + v;
        }
        const std::string serial = ReadLine(dir + "/serial");
        if (!serial.empty()) usb += ", serial " + serial;
        // The parts are joined with ", ", as "DRIVER, USB VID:PID MANUFACTURER PRODUCT, serial S".
        text += (text.empty() ? "" : ", ") + usb;
        break;
    }
    if (name.starts_with("ttyS")) {
        const std::string port = ReadLine(sys + "/port");
        // A port that reads 0x0 is left out.
        if (!port.empty() && port != "0x0") text += (text.empty() ? "UART at " : ", UART at ") + port;
    }
    return text;
}

// A /dev/ttyS* that the kernel knows to have no UART behind it.
bool NoUart(const std::string& name) {
    if (!name.starts_with("ttyS")) return false;
    // A missing type file reads as empty and keeps the port listed.
    const std::string type = ReadLine(kSysTty + name + "/type");
    return type == "0";
}

}  // namespace

int PortsCommand(const std::vector<std::string>& args) {
    // The loop ends on the first argument: help prints the usage and exits, and anything else is a
    // usage error.
    for (const std::string& arg : args) {
        if (IsHelp(arg)) {
            std::printf("%s\n%s", kUsage.data(), kHelp.data());
            return kExitOk;
        }
        return UsageError("ports", "unexpected argument '" + arg + "'", kUsage);
    }

    std::map<std::string, std::vector<std::string>> byId;  // real device -> links
    // A link that cannot be resolved is filed under the empty key, which no existing device
    // matches.
    for (const std::string& link : Glob(kById)) byId[RealPath(link)].push_back(link);

    std::vector<PortInfo> ports;
    int hidden = 0;
    for (const char* pattern : kDevicePatterns) {
        std::vector<std::string> found = Glob(pattern);
        // Each pattern's matches are sorted apart, so every ttyS port comes before the ttyUSB
        // ones, and those before the ttyACM ones.
        std::sort(found.begin(), found.end(), NaturalLess);
        for (const std::string& dev : found) {
            const std::string name = BaseName(dev);
            if (NoUart(name)) {
                ++hidden;
                continue;
            }
            PortInfo p{dev, Describe(name), {}};
            // Matched on resolved paths, so a by-id link is listed under the device it points to.
            if (auto it = byId.find(RealPath(dev)); it != byId.end()) p.by_id = it->second;
            ports.push_back(std::move(p));
        }
    }

    std::printf("Serial ports:\n");
    if (ports.empty()) std::printf("  (none found)\n");
    for (const PortInfo& p : ports) {
        std::printf("  %-14s %s\n", Printable(p.device).c_str(), Printable(p.description).c_str());
        for (const std::string& link : p.by_id) std::printf("  %-14s   %s\n", "", Printable(link).c_str());
    }
    // Ports with no UART are counted rather than listed, so the list shows only usable ones.
    if (hidden > 0) std::printf("  (%d more /dev/ttyS* without a UART behind them)\n", hidden);

    std::printf("\nCOM ports:\n");
    for (int n = 1; n <= 4; ++n) {
        const std::string com = "COM" + std::to_string(n);
        const std::string variable = "AMPFLASH_COM" + std::to_string(n);
        const char* set = std::getenv(variable.c_str());
        // The target comes from platform::ResolvePortName, the same resolution a run uses, while
        // the note says whether the variable set it.
        const std::string target = platform::ResolvePortName(com);
        // A variable set to an empty value counts as unset and is labelled default.
        std::string note = set && *set ? "from " + variable : "default";
        // Only a path is checked for existence; an rfc2217 target is never marked not present.
        if (target.starts_with('/') && !Exists(target)) note += ", not present";
        std::printf("  %s  %-32s (%s)\n", com.c_str(), Printable(target).c_str(), note.c_str());
    }
    return kExitOk;
}

}  // namespace cli
