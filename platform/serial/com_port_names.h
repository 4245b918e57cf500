// The names of Windows's COM ports: "COM3" as people write it, "\\.\COM3" as
// the device path that also reaches COM10 and above.
#pragma once

#include <string>

namespace platform {

// True for "COMn" and "\\.\COMn" in any case.
bool IsComPortName(const std::string& name);

// "COM3" for "COM3", "com3" and "\\.\COM3"; other names upper-cased.
std::string ComPortName(const std::string& name);

// 3 for "COM3" and "\\.\COM3"; 0 for a name that is no COM port's.
int ComPortNumber(const std::string& name);

// "\\.\COM3" for "COM3" and "\\.\com3".
std::string ComPortPath(const std::string& name);

// True when Windows has a DOS device of that name (QueryDosDevice): the port
// is there, whether or not it would open now.
bool ComPortExists(const std::string& name);

}  // namespace platform
