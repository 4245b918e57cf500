/*
 * Parses and builds the names of Windows COM ports. WindowsComNumber is the one parser and the
 * other functions build on it: IsComPortName tests its result, ComPortNumber falls back to 0,
 * ComPortName rewrites a COM name as "COMn" and upper-cases any other name after stripping the
 * device prefix, and ComPortPath puts "\\.\" before that name.
 */
#include "platform/serial/com_port_names.h"

#include <cctype>
#include <string_view>

namespace platform {
namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::string_view kCom = "com";
constexpr std::size_t kMaxDigits = 3;

}  // namespace

std::optional<int> WindowsComNumber(const std::string& name) {
    std::string_view s = name;
    if (s.starts_with(kDevicePrefix)) s.remove_prefix(kDevicePrefix.size());
    // "com" plus one to three digits, so 4 to 6 characters; this also keeps digits non-empty
    // before digits[0] is read.
    if (s.size() <= kCom.size() || s.size() > kCom.size() + kMaxDigits) return std::nullopt;
    for (std::size_t i = 0; i < kCom.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != kCom[i]) return std::nullopt;
    const std::string_view digits = s.substr(kCom.size());
    // A leading zero rejects both COM0 and COM07.
    if (digits[0] == '0') return std::nullopt;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    // Three digits cannot overflow an int; "COM256" parses as 256 and stops here.
    if (n > kMaxWindowsComNumber) return std::nullopt;
    return n;
}

std::string WindowsComName(int number) { return "COM" + std::to_string(number); }

std::string WindowsComDevicePath(int number) { return std::string(kDevicePrefix) + WindowsComName(number); }

bool IsComPortName(const std::string& name) { return WindowsComNumber(name).has_value(); }

std::string ComPortName(const std::string& name) {
    if (const std::optional<int> n = WindowsComNumber(name)) return WindowsComName(*n);
    // For example, "\\.\lpt1" becomes "LPT1".
    std::string s = name.starts_with(kDevicePrefix) ? name.substr(kDevicePrefix.size()) : name;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

int ComPortNumber(const std::string& name) { return WindowsComNumber(name).value_or(0); }

std::string ComPortPath(const std::string& name) { return std::string(kDevicePrefix) + ComPortName(name); }

}  // namespace platform
