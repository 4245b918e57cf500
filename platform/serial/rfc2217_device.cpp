// Placeholder until the RFC 2217 client lands.
#include "platform/serial/rfc2217_device.h"

#include "platform/win32/windows.h"

namespace platform {
std::unique_ptr<SerialDevice> OpenRfc2217Device(const std::string&, std::uint32_t* error) {
    if (error) *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
}
}  // namespace platform
