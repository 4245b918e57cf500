// A COM port of Windows as a SerialDevice: kernel32 opens it and times its
// reads and writes (COMMTIMEOUTS set from each call's deadline).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial/serial_device.h"

namespace platform {

// Opens the port; on failure nullptr, Windows's error code in *error and the
// reason recorded (port_failure.h).
std::unique_ptr<SerialDevice> OpenComPort(const std::string& name, std::uint32_t* error);

}  // namespace platform
