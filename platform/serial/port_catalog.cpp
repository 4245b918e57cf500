// The serial devices of this machine, read from sysfs and /dev.
#include "platform/serial/port_catalog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

constexpr const char* kRootVariable = "AMPFLASH_TEST_DEVICE_ROOT";
constexpr const char* kSysTty = "/sys/class/tty/";
constexpr const char* kActiveConsoles = "/sys/class/tty/console/active";
constexpr const char* kKernelCommandLine = "/proc/cmdline";
constexpr const char* kById = "/dev/serial/by-id";
// The names that reach the console whatever it is, and their device numbers,
// fixed by the kernel (Documentation/admin-guide/devices.txt); sysfs gives
// them too (/sys/class/tty/NAME/dev), and a test's root its own.
struct ConsoleAlias {
    const char* name;
    unsigned major, minor;
};
constexpr ConsoleAlias kConsoleAliases[] = {
    {"console", 5, 1},  // whatever /sys/class/tty/console/active names
    {"tty", 5, 0},      // the calling process's terminal
    {"tty0", 4, 0},     // the active virtual terminal
};
// /sys/class/tty/tty0/active: the virtual terminal /dev/tty0 reaches now.
constexpr const char* kActiveTerminal = "/sys/class/tty/tty0/active";
constexpr std::string_view kConsoleParameter = "console=";
constexpr std::string_view kEndOfKernelParameters = "--";  // what follows is for init
constexpr std::string_view kDevPrefix = "/dev/";
// A USB adapter's descriptor strings are on its USB device, a few levels above
// the tty (tty -> port -> interface -> device).
constexpr int kUsbLevels = 6;
// Since Linux 6.5 an on-board UART's tty hangs off the serial core's "port"
// and "ctrl" devices; the driver that found the UART is above them.
constexpr const char* kSerialCoreDrivers[] = {"port", "ctrl"};
constexpr int kDriverLevels = 4;
// /sys/class/tty/ttyS*/type: 0 means no UART was found at that slot.
constexpr const char* kNoUartType = "0";
constexpr const char* kUsbTtyPrefixes[] = {"ttyUSB", "ttyACM"};
// The serial core's port flag that asks for low latency (ASYNC_LOW_LATENCY),
// in /sys/class/tty/NAME/flags.
constexpr unsigned long kAsyncLowLatency = 1UL << 13;

std::string ReadLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) return {};
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
}

// Natural order: ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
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
    return a.size() - i < b.size() - j;
}

std::string DriverOf(const std::string& device_dir) {
    std::string dir = device_dir;
    for (int level = 0; level < kDriverLevels && dir.size() > 1; ++level, dir = DirName(dir)) {
        const std::string driver = BaseName(RealPath(dir + "/driver"));
        if (driver.empty()) continue;
        if (std::find(std::begin(kSerialCoreDrivers), std::end(kSerialCoreDrivers), driver) !=
            std::end(kSerialCoreDrivers))
            continue;
        return driver;
    }
    return {};
}

// Kernel name -> the by-id links that point at its node. udev makes them
// "../../ttyUSB0": the link's last component is the kernel name.
std::vector<std::string> ByIdLinks(const std::string& name) {
    const std::string dir = DeviceRoot() + kById;
    std::vector<std::string> links;
    for (const std::string& entry : DirectoryEntries(dir)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((dir + "/" + entry).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        if (BaseName(std::string(target, static_cast<std::size_t>(n))) == name) links.push_back(dir + "/" + entry);
    }
    std::sort(links.begin(), links.end());
    return links;
}

bool IsUsbTtyName(const std::string& name) {
    return std::any_of(std::begin(kUsbTtyPrefixes), std::end(kUsbTtyPrefixes),
                       [&](const char* p) { return name.starts_with(p); });
}

}  // namespace

std::optional<UsbAdapterInfo> UsbAdapterOf(const std::string& device_dir) {
    std::string dir = device_dir;
    for (int level = 0; level < kUsbLevels && dir.size() > 1; ++level, dir = DirName(dir)) {
        const std::string vendor = ReadLine(dir + "/idVendor");
        if (vendor.empty()) continue;
        return UsbAdapterInfo{vendor, ReadLine(dir + "/idProduct"), ReadLine(dir + "/manufacturer"),
                              ReadLine(dir + "/product"), ReadLine(dir + "/serial")};
    }
    return std::nullopt;
}

std::string DeviceRoot() {
    const char* root = std::getenv(kRootVariable);
    std::string r = root ? root : "";
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

std::string DeviceNode(const std::string& name) { return DeviceRoot() + "/dev/" + name; }

std::vector<std::string> KernelConsoleNames() {
    std::vector<std::string> names;
    auto add = [&names](std::string name) {
        if (name.starts_with(kDevPrefix)) name.erase(0, kDevPrefix.size());
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    const std::string root = DeviceRoot();
    std::istringstream active(ReadAll(root + kActiveConsoles));
    for (std::string name; active >> name;) add(name);
    std::istringstream cmdline(ReadAll(root + kKernelCommandLine));
    for (std::string word; cmdline >> word;) {
        if (word == kEndOfKernelParameters) break;
        if (!word.starts_with(kConsoleParameter)) continue;
        const std::string value = word.substr(kConsoleParameter.size());
        add(value.substr(0, value.find(',')));  // "ttyS0,115200n8": the name, then the line settings
    }
    return names;
}

bool SameSerialDevice(const std::string& a, const std::string& b) {
    if (a == b) return true;
    const std::string ra = RealPath(a);
    if (!ra.empty() && ra == RealPath(b)) return true;
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode) &&
           sa.st_rdev == sb.st_rdev;
}

namespace {

// The device number sysfs gives a tty ("4:64" in /sys/class/tty/NAME/dev).
std::optional<dev_t> SysfsDeviceNumber(const std::string& name) {
    const std::string text = ReadLine(DeviceRoot() + kSysTty + name + "/dev");
    unsigned major_no = 0, minor_no = 0;
    char colon = 0;
    std::istringstream in(text);
    if (!(in >> major_no >> colon >> minor_no) || colon != ':') return std::nullopt;
    return makedev(major_no, minor_no);
}

// Names under which `path` reaches a tty: the node itself (or what leads to
// it), or a character device with one of its numbers.
bool Reaches(const std::string& path, const struct stat* st, const std::vector<std::string>& names,
             const std::vector<dev_t>& numbers) {
    for (const std::string& name : names)
        if (SameSerialDevice(path, DeviceNode(name))) return true;
    return st && std::find(numbers.begin(), numbers.end(), st->st_rdev) != numbers.end();
}

}  // namespace

ConsoleMatch MatchKernelConsole(const std::string& path) {
    struct stat st {};
    const struct stat* node = stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? &st : nullptr;

    const std::vector<std::string> devices = KernelConsoleNames();
    std::vector<dev_t> console_numbers;
    for (const std::string& name : devices)
        if (const std::optional<dev_t> n = SysfsDeviceNumber(name)) console_numbers.push_back(*n);

    std::vector<std::string> aliases;
    std::vector<dev_t> alias_numbers;
    for (const ConsoleAlias& a : kConsoleAliases) {
        aliases.emplace_back(a.name);
        alias_numbers.push_back(makedev(a.major, a.minor));
        if (const std::optional<dev_t> n = SysfsDeviceNumber(a.name)) alias_numbers.push_back(*n);
    }
    // The virtual terminal on the screen now is the console's too, under its
    // own name (tty1..tty63), as is any virtual terminal named a console.
    std::vector<std::string> terminals = devices;
    if (const std::string vt = ReadLine(DeviceRoot() + kActiveTerminal); !vt.empty()) terminals.push_back(vt);
    for (const std::string& name : terminals) {
        if (!name.starts_with("tty") || name.size() < 4 ||
            !std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            continue;
        aliases.push_back(name);
        if (const std::optional<dev_t> n = SysfsDeviceNumber(name)) alias_numbers.push_back(*n);
    }

    if (Reaches(path, node, aliases, alias_numbers)) return ConsoleMatch::kAlias;
    if (Reaches(path, node, devices, console_numbers)) return ConsoleMatch::kConsoleDevice;
    return ConsoleMatch::kNone;
}

bool IsKernelConsole(const std::string& path) { return MatchKernelConsole(path) != ConsoleMatch::kNone; }

std::vector<SerialPortInfo> ListSerialPorts() {
    const std::string sys = DeviceRoot() + kSysTty;
    const std::vector<std::string> consoles = KernelConsoleNames();
    std::vector<SerialPortInfo> usb, onboard;
    for (const std::string& name : DirectoryEntries(sys)) {
        // Virtual terminals, the console and ptmx have no device behind them.
        const std::string device_dir = RealPath(sys + name + "/device");
        if (device_dir.empty()) continue;
        SerialPortInfo p;
        p.name = name;
        p.device = DeviceNode(name);
        p.driver = DriverOf(device_dir);
        p.usb = UsbAdapterOf(device_dir);
        p.kind = p.usb || IsUsbTtyName(name) ? SerialPortInfo::Kind::kUsb : SerialPortInfo::Kind::kOnBoard;
        if (p.kind == SerialPortInfo::Kind::kOnBoard) {
            const std::string port = ReadLine(sys + name + "/port");
            if (!port.empty() && port != "0x0") p.uart_port = port;
            p.hardware = ReadLine(sys + name + "/type") != kNoUartType;
        }
        if (const std::string timer = ReadLine(device_dir + "/latency_timer"); !timer.empty()) {
            p.latency = "latency timer " + timer + " ms";
        } else if (const std::string flags = ReadLine(sys + name + "/flags"); !flags.empty()) {
            p.latency = (std::strtoul(flags.c_str(), nullptr, 16) & kAsyncLowLatency) ? "low latency on"
                                                                                      : "low latency off";
        }
        p.by_id = ByIdLinks(name);
        p.present = Exists(p.device);
        p.console = std::find(consoles.begin(), consoles.end(), name) != consoles.end();
        (p.kind == SerialPortInfo::Kind::kUsb ? usb : onboard).push_back(std::move(p));
    }
    std::sort(usb.begin(), usb.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return NaturalLess(a.StableName(), b.StableName()); });
    std::sort(onboard.begin(), onboard.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return NaturalLess(a.name, b.name); });
    usb.insert(usb.end(), std::make_move_iterator(onboard.begin()), std::make_move_iterator(onboard.end()));
    return usb;
}

}  // namespace platform
