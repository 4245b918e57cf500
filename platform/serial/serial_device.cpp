// Port names: what "COM1".."COM4" stand for, and which device serves a name.
#include "platform/serial/serial_device.h"

#include <sys/stat.h>

#include <cctype>
#include <optional>
#include <string_view>

#include "platform/serial/com_numbers.h"
#include "platform/serial/port_failure.h"
#include "platform/serial/port_schemes.h"
#include "platform/serial/tty_device.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

// Win32 also accepts a port as a device path: "\\.\COM1".
constexpr std::string_view kWin32DevicePrefix = "\\\\.\\";

// 1..4 for "COM1".."COM4" in any case, with or without "\\.\".
std::optional<int> ComPortNumber(std::string_view name) {
    if (name.starts_with(kWin32DevicePrefix)) name.remove_prefix(kWin32DevicePrefix.size());
    if (name.size() != 4) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return std::nullopt;
    }
    int n = name[3] - '0';
    if (n < 1 || n > kComPortCount) return std::nullopt;
    return n;
}

// A name that is neither a path nor a scheme this program serves.
std::unique_ptr<SerialDevice> NoSuchPort(std::uint32_t* error, const std::string& name) {
    PortFailure f;
    f.kind = PortFailureKind::kNoSuchDevice;
    f.device = name;
    f.reason = "not a serial port name (a device path, rfc2217://HOST:PORT, rfc2217s://HOST:PORT or COM1..COM4)";
    f.hint = "'ampflash ports' lists the serial ports of this machine";
    RecordPortFailure(std::move(f));
    if (error) *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
}

}  // namespace

std::string ResolvePortName(const std::string& name) {
    if (auto n = ComPortNumber(name)) return LookupComNumber(*n).target;
    if (name.starts_with('/')) return name;
    if (SplitScheme(name, nullptr, nullptr)) return name;
    return {};
}

bool IsSerialPortName(const std::string& name) {
    if (ComPortNumber(name)) return true;
    std::string scheme;
    if (SplitScheme(name, &scheme, nullptr)) return IsKnownScheme(scheme);
    // A path names a port when it is a character device (/dev/ttyUSB0,
    // /dev/pts/3); anything else is a file.
    struct stat st {};
    return name.starts_with('/') && ::stat(name.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

namespace {

std::unique_ptr<SerialDevice> OpenResolved(const std::string& name, std::uint32_t* error) {
    // Resolved once: a variable that names another COM port is not followed.
    std::string target = ResolvePortName(name);
    if (target.starts_with('/')) return OpenTtyDevice(target, error);
    std::string scheme, rest;
    if (!SplitScheme(target, &scheme, &rest)) return NoSuchPort(error, target.empty() ? name : target);
    if (!IsKnownScheme(scheme)) return NoSuchPort(error, target);
    return OpenSchemePort(scheme, rest, error);
}

}  // namespace

std::unique_ptr<SerialDevice> OpenSerialDevice(const std::string& name, std::uint32_t* error) {
    ClearPortFailure();
    auto device = OpenResolved(name, error);
    // An opener may have failed on the way and then succeeded (a server busy
    // with our own previous connection): only a failure is left to tell.
    if (device) ClearPortFailure();
    return device;
}

}  // namespace platform
