// What a port name stands for on Windows, and the ports file read. A COM
// port is Windows's own: COM7 and \\.\COM7 are one port, and COM1..COM4 stand
// for what this run maps them to.
#include <windows.h>

#include <algorithm>

#include "cli/base/cli.h"
#include "cli/many_units/many_units.h"
#include "cli/many_units/unit_processes.h"
#include "platform/serial/serial_device.h"
#include "platform/serial/com_port_names.h"
#include "platform/win32/native/error_text.h"

namespace cli {
namespace {

constexpr std::string_view kRfc2217 = "rfc2217://";
constexpr std::string_view kSim = "sim:";
constexpr DWORD kChunk = 8192;

// rfc2217://HOST:PORT[/][?options]: the host, lower case, with its port. The
// name is not resolved here (Windows's resolver needs its sockets started):
// two spellings of one host are told apart only when their unit's port opens.
std::string EndpointKey(const std::string& url) {
    std::string rest = url.substr(kRfc2217.size());
    rest = rest.substr(0, rest.find('?'));
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    return "tcp:" + Lower(rest);
}

}  // namespace

std::string ReadPortsFileText(const std::string& path, std::size_t limit, std::string* text) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return platform::win32::WindowsErrorText(::GetLastError());
    char buf[kChunk];
    std::string why;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
            why = platform::win32::WindowsErrorText(::GetLastError());
            break;
        }
        if (got == 0) break;
        text->append(buf, got);
        if (text->size() > limit) break;
    }
    ::CloseHandle(h);
    return why;
}

std::string PortDeviceShown(const std::string& port) { return port; }

std::vector<std::string> PortKeys(const std::string& given) {
    std::string port = given;
    if (platform::WindowsComNumber(port)) {
        port = platform::ResolvePortName(port);
        if (port.empty()) return {"com:" + Lower(given)};  // names nothing: its unit will say so
        if (const std::optional<int> n = platform::WindowsComNumber(port)) return {"com:" + std::to_string(*n)};
    }
    if (Lower(port.substr(0, kRfc2217.size())) == kRfc2217) return {EndpointKey(port)};
    if (port.starts_with(kSim)) return {"sim:" + port.substr(kSim.size())};
    return {"name:" + port};
}

}  // namespace cli
