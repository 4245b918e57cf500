// The USB ids in a Windows device id: a hardware id ("USB\VID_0403&PID_6001&
// REV_0600") or a device instance id ("USB\VID_0403&PID_6001\A1B2C3", and a
// USB-serial driver's own bus: "FTDIBUS\VID_0403+PID_6001+A1B2C3A\0000").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct UsbDeviceId {
    std::string vendor_id;   // four lower-case hex digits, as Linux's sysfs gives them: "0403"
    std::string product_id;  // "6001"
    // The adapter's serial number as the id carries it; empty when the id
    // has none (a hardware id, or an instance id Windows made up because the
    // adapter has no serial number: those hold '&').
    std::string serial;

    bool operator==(const UsbDeviceId&) const = default;
};

// nullopt when `id` holds no VID_xxxx followed by PID_xxxx.
std::optional<UsbDeviceId> ParseUsbDeviceId(std::string_view id);

}  // namespace platform
