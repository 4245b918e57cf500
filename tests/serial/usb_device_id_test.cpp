// The USB ids of a Windows device id: ids with and without a serial number,
// a driver's own bus, and ids that are no USB ids.
#include <gtest/gtest.h>

#include <optional>

#include "platform/serial/usb_device_id.h"

namespace {

using platform::ParseUsbDeviceId;
using platform::UsbDeviceId;

TEST(UsbDeviceId, ReadsVendorProductAndSerialOrNothing) {
    struct Case {
        const char* id;
        std::optional<UsbDeviceId> expected;
    };
    const Case cases[] = {
        {"USB\\VID_0403&PID_6001\\A1B2C3", UsbDeviceId{"0403", "6001", "A1B2C3"}},
        {"usb\\vid_067B&pid_2303\\5&2A1E4F&0&2", UsbDeviceId{"067b", "2303", ""}},  // made up: no serial number
        {"USB\\VID_0403&PID_6001&REV_0600", UsbDeviceId{"0403", "6001", ""}},       // a hardware id
        {"USB\\VID_2341&PID_0043&MI_00\\6&3A2B1C&0&0000", UsbDeviceId{"2341", "0043", ""}},
        {"FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000", UsbDeviceId{"0403", "6001", "A1B2C3A"}},
        {"ACPI\\PNP0501\\1", std::nullopt},           // an on-board UART
        {"USB\\VID_04G3&PID_6001\\X", std::nullopt},  // not hex
        {"USB\\VID_0403&PID_600\\X", std::nullopt},   // three digits
        {"USB\\VID_04031&PID_6001", std::nullopt},    // five digits
        {"USB\\PID_6001&VID_0403", std::nullopt},     // out of order
        {"USB\\VID_0403", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseUsbDeviceId(c.id), c.expected) << c.id;
}

}  // namespace
