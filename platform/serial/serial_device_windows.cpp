// Port names on Windows. COM ports are Windows's own (kernel32 opens them,
// under the numbers Windows gives them); this program serves only the names
// with a scheme: rfc2217://HOST:PORT and the registered ones (sim:).
// RFC 2217 over TLS needs a TLS library, which this build has not:
// rfc2217s:// is refused with that reason (tls_stream_windows.cpp).
#include <cstdlib>
#include <string>

#include "platform/serial/com_port_device.h"
#include "platform/serial/com_port_names.h"
#include "platform/serial/com_numbers.h"
#include "platform/serial/port_failure.h"
#include "platform/serial/port_schemes.h"
#include "platform/serial/serial_device.h"
#include "platform/serial/tls_stream.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

constexpr const char* kTlsScheme = "rfc2217s";

std::unique_ptr<SerialDevice> Refuse(PortFailure f, std::uint32_t code, std::uint32_t* error) {
    RecordPortFailure(std::move(f));
    if (error) *error = code;
    return nullptr;
}

}  // namespace

std::string ResolvePortName(const std::string& name) {
    const std::optional<int> number = WindowsComNumber(name);
    if (!number) return name;
    // The window's four ports may stand for another port in this run
    // (--port COM7, AMPFLASH_COM1=sim:bench); followed once.
    if (*number <= kComPortCount) {
        const std::string variable = kComVariablePrefix + std::to_string(*number);
        if (const char* value = std::getenv(variable.c_str()); value && *value) {
            if (const std::optional<int> other = WindowsComNumber(value)) return WindowsComName(*other);
            std::string scheme;
            if (SplitScheme(value, &scheme, nullptr) && IsKnownScheme(scheme)) return value;
            return {};
        }
    }
    return WindowsComName(*number);
}

bool IsSerialPortName(const std::string& name) {
    std::string scheme;
    return SplitScheme(name, &scheme, nullptr) && IsKnownScheme(scheme);
}

std::unique_ptr<SerialDevice> OpenSerialDevice(const std::string& name, std::uint32_t* error) {
    ClearPortFailure();
    // Our own callers (the probe) reach Windows's COM ports here too.
    if (IsComPortName(name)) return OpenComPort(name, error);
    std::string scheme, rest;
    if (!SplitScheme(name, &scheme, &rest) || !IsKnownScheme(scheme)) {
        PortFailure f;
        f.kind = PortFailureKind::kNoSuchDevice;
        f.device = name;
        f.reason = "not a port this program serves (rfc2217://HOST:PORT); COM ports are opened by Windows";
        return Refuse(std::move(f), ERROR_FILE_NOT_FOUND, error);
    }
    if (scheme == kTlsScheme) {
        // Refused before any connection is made, for the reason this build's
        // TLS layer gives.
        PortFailure f;
        ConnectTls(nullptr, {}, name, {}, &f);
        return Refuse(std::move(f), ERROR_NOT_SUPPORTED, error);
    }
    auto device = OpenSchemePort(scheme, rest, error);
    // An opener may have failed on the way and then succeeded (a server busy
    // with our own previous connection): only a failure is left to tell.
    if (device) ClearPortFailure();
    return device;
}

}  // namespace platform
