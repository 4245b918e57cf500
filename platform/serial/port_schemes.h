// Port names with a scheme ("rfc2217://HOST:PORT", "sim:..."): the ports this
// program serves itself, on every platform. Internal to platform/serial.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/serial/serial_device.h"

namespace platform {

// Splits "scheme:rest" (the scheme in lower case). False for a name without
// a scheme of at least two characters, so that "C:\file" is no scheme.
bool SplitScheme(const std::string& name, std::string* scheme, std::string* rest);

// rfc2217, rfc2217s, or a scheme a factory was registered for.
bool IsKnownScheme(const std::string& scheme);

// Opens the port of a known scheme; `rest` is what follows "scheme:".
// nullptr with *error set and the reason recorded when it fails.
std::unique_ptr<SerialDevice> OpenSchemePort(const std::string& scheme, const std::string& rest,
                                             std::uint32_t* error);

}  // namespace platform
