// --port on Windows: the window's four ports are Windows's own COM1..COM4;
// any other COM port Windows numbers (COM5..COM255, also \\.\COMn), an
// rfc2217:// server or a sim: amplifier is given directly, and COM1 stands
// for it in this run (the router in platform/win32/native/ opens it).
#include <cstdlib>

#include "cli/base/cli.h"
#include "cli/ports/port_arg.h"
#include "platform/serial/com_numbers.h"
#include "platform/serial/port_failure.h"
#include "platform/serial/rfc2217_device.h"
#include "platform/serial/tls_stream.h"
#include "platform/serial/com_port_names.h"

namespace cli {
namespace {

constexpr const char* kTlsScheme = "rfc2217s://";
constexpr const char* kSimScheme = "sim:";

// Why this build serves no rfc2217s://, as its TLS layer says it.
std::string NoTlsReason() {
    platform::PortFailure f;
    platform::ConnectTls(nullptr, {}, {}, {}, &f);
    return f.reason;
}

}  // namespace

std::string ParsePortArg(const std::string& v, PortArg* out) {
    if (const std::optional<int> com = platform::WindowsComNumber(v)) {
        const bool button = *com <= platform::kComPortCount;
        out->com = button ? *com : 1;
        out->device = button ? std::string() : platform::WindowsComName(*com);
        return {};
    }
    if (Lower(v).starts_with(kTlsScheme)) return "--port " + v + ": " + NoTlsReason();
    if (IsRfc2217Url(v)) {
        if (std::string why = platform::Rfc2217AddressProblem(v); !why.empty()) return "--port " + v + ": " + why;
    }
    if (IsRfc2217Url(v) || (v.starts_with(kSimScheme) && v.size() > std::char_traits<char>::length(kSimScheme))) {
        out->com = 1;
        out->device = v;
        return {};
    }
    return "--port takes COM1..COM" + std::to_string(platform::kMaxWindowsComNumber) +
           ", \\\\.\\COMn, rfc2217://HOST:PORT or sim:NAME in the Windows build, not '" + v + "'";
}

void UsePortArg(const PortArg& port) {
    if (!port.device.empty())
        _putenv_s((std::string(platform::kComVariablePrefix) + "1").c_str(), port.device.c_str());
}

}  // namespace cli
