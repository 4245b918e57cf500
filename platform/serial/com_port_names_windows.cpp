#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "platform/serial/com_port_names.h"

namespace platform {
namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::string_view kComPrefix = "COM";
constexpr DWORD kDosTargetSize = 1024;  // what QueryDosDevice names: "\Device\Serial0"

}  // namespace

std::string ComPortName(const std::string& name) {
    std::string s = name.starts_with(kDevicePrefix) ? name.substr(kDevicePrefix.size()) : name;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool IsComPortName(const std::string& name) {
    const std::string s = ComPortName(name);
    return s.size() > kComPrefix.size() && s.starts_with(kComPrefix) &&
           std::all_of(s.begin() + kComPrefix.size(), s.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

int ComPortNumber(const std::string& name) {
    return IsComPortName(name) ? std::atoi(ComPortName(name).c_str() + kComPrefix.size()) : 0;
}

std::string ComPortPath(const std::string& name) { return std::string(kDevicePrefix) + ComPortName(name); }

bool ComPortExists(const std::string& name) {
    char target[kDosTargetSize];
    return ::QueryDosDeviceA(ComPortName(name).c_str(), target, sizeof target) != 0;
}

}  // namespace platform
