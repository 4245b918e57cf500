// The names of Windows's COM ports: "COM3" as people write it, "\\.\COM3" as
// the device path that also reaches COM10 and above. Numbered by Windows
// itself, COM1..COM255 (no numbering file there).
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

// True for the names WindowsComNumber takes.
bool IsComPortName(const std::string& name);

// "COM3" for "COM3", "com3" and "\\.\COM3"; other names upper-cased.
std::string ComPortName(const std::string& name);

// 3 for "COM3" and "\\.\COM3"; 0 for a name that is no COM port's.
int ComPortNumber(const std::string& name);

// "\\.\COM3" for "COM3" and "\\.\com3".
std::string ComPortPath(const std::string& name);

// True when Windows has a DOS device of that name (QueryDosDevice): the port
// is there, whether or not it would open now. Windows only.
bool ComPortExists(const std::string& name);

}  // namespace platform
