/*
 * Describes a local device for probe using stat and the system's serial port catalog. A path stat
 * cannot reach gives present false and only a latency reason. A listed port is named by its
 * driver, USB ids, maker, product and serial. Otherwise a character device with major 136..143 is
 * a pseudo-terminal, and anything else is labelled by whether it is a character device.
 */
#include "cli/ports/device_info.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "platform/serial/port_catalog.h"

namespace cli {
namespace {

// Pseudo-terminal slaves (/dev/pts/N) have the device majors 136 to 143.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

}  // namespace

DeviceInfo DescribeDevice(const std::string& path) {
    DeviceInfo info;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        info.latency = "not known (no such device)";
        return info;
    }
    info.present = true;
    if (const std::optional<platform::SerialPortInfo> port = platform::FindSerialPort(path)) {
        info.what = port->driver.empty() ? "no driver bound" : port->driver;
        if (const auto& usb = port->usb) {
            info.what += ", USB " + usb->vendor_id + ":" + usb->product_id;
            for (const std::string* s : {&usb->manufacturer, &usb->product})
                if (!s->empty()) info.what += " " + *s;
            if (!usb->serial.empty()) info.what += ", serial " + usb->serial;
        }
        info.latency = port->latency.empty() ? "not known (the driver does not say)" : port->latency;
        return info;
    }
    // Reached only when the catalog does not list the path: a character device with major 136
    // counts as pseudo, while one with major 144 falls through below.
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) >= kPtySlaveMajorFirst && major(st.st_rdev) <= kPtySlaveMajorLast) {
        info.pseudo = true;
        info.what = "pseudo-terminal";
        info.latency = "not applicable (a pseudo-terminal has no UART)";
        return info;
    }
    info.what = S_ISCHR(st.st_mode) ? "not a serial port this system lists" : "not a device";
    info.latency = "not known";
    return info;
}

bool IsLocalDevice(const std::string& device) { return device.starts_with('/'); }

}  // namespace cli
