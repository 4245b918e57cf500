// A serial port reached over the network with RFC 2217 (telnet COM-PORT-OPTION).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial/serial_device.h"

namespace platform {

// `target` is "//host:port" (what follows "rfc2217:"). Connects, negotiates
// the option and returns the device; nullptr with *error set on failure.
std::unique_ptr<SerialDevice> OpenRfc2217Device(const std::string& target, std::uint32_t* error);

}  // namespace platform
