/*
 * Asks Windows whether a port's DOS device exists, normalising the name first so "com3" and
 * "\\.\COM3" both query "COM3".
 */
#include <windows.h>

#include "platform/serial/com_port_names.h"

namespace platform {
namespace {

constexpr DWORD kDosTargetSize = 1024;  // what QueryDosDevice names: "\Device\Serial0"

}  // namespace

bool ComPortExists(const std::string& name) {
    char target[kDosTargetSize];
    return ::QueryDosDeviceA(ComPortName(name).c_str(), target, sizeof target) != 0;
}

}  // namespace platform
