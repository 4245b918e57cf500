// COM port names as Windows gives them: COM1..COM255, numbered by Windows
// itself (no numbering file here), also written \\.\COMn.
#pragma once

#include <optional>
#include <string>

namespace platform {

inline constexpr int kMaxWindowsComNumber = 255;

// "COM7", "com7" or "\\.\COM7" as 7; nullopt for anything else (COM0, COM07,
// COM256, "COM7:").
std::optional<int> WindowsComNumber(const std::string& name);

// "COM7": how the port is named to the user.
std::string WindowsComName(int number);

// "\\.\COM7": how kernel32 opens it (COM10 and above only so).
std::string WindowsComDevicePath(int number);

}  // namespace platform
