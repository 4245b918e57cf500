/*
 * Decides whether to warn that ModemManager may probe a serial port, reading system state only
 * under the given SystemRoots. ModemManagerWarning resolves the device to its kernel tty name,
 * classifies it by its sysfs subsystem and driver links, scans /proc for a running ModemManager,
 * and checks the udev database for the ignore property. The warning text, with a rule naming the
 * adapter's USB ids when UsbAdapterOf finds them, is built only when all three checks point to
 * risk. Helpers return empty strings when a read fails, which then match nothing.
 */
#include "platform/serial/modem_manager.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/serial/port_catalog.h"

namespace platform {
namespace {

constexpr const char* kModemManagerComm = "ModemManager";
constexpr const char* kUsbSerialSubsystem = "usb-serial";
constexpr const char* kCdcAcmDriver = "cdc_acm";
constexpr const char* kIgnoreProperty = "E:ID_MM_DEVICE_IGNORE=1";
// The udev rule that keeps ModemManager away, installed as an example.
constexpr const char* kRuleExample = "/usr/share/doc/ampflash/examples/60-ampflash-no-modemmanager.rules";

std::string FirstLine(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is kept;
// "/dev/ttyUSB0" gives "ttyUSB0".
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string LinkTarget(const std::string& path) {
    char buf[PATH_MAX];
    // readlink does not null-terminate, so its returned length builds the string; an error (-1)
    // gives an empty string, which matches no subsystem or driver.
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool ModemManagerRuns(const std::string& proc) {
    DIR* d = opendir(proc.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        // Process directories start with 1-9, so this skips "self" and other non-pid entries.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        if (FirstLine(proc + "/" + e->d_name + "/comm") == kModemManagerComm) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

std::string ModemManagerWarning(const std::string& device, const SystemRoots& roots) {
    if (!device.starts_with('/')) return {};
    // A by-id or other link resolves to the node, whose base name is the kernel tty name; if
    // realpath fails, the path is used as given.
    char* real = realpath(device.c_str(), nullptr);
    const std::string name = BaseName(real ? std::string(real) : device);
    std::free(real);

    const std::string tty = roots.sys + "/class/tty/" + name;
    const std::string subsystem = BaseName(LinkTarget(tty + "/device/subsystem"));
    const std::string driver = BaseName(LinkTarget(tty + "/device/driver"));
    const char* kind = nullptr;
    if (subsystem == kUsbSerialSubsystem) kind = "a USB serial adapter";
    // cdc_acm is checked last, so it names the kind when both checks match.
    if (driver == kCdcAcmDriver) kind = "a CDC-ACM device";
    if (!kind || !ModemManagerRuns(roots.proc)) return {};

    // Already told to keep away?
    const std::string dev_numbers = FirstLine(tty + "/dev");
    if (!dev_numbers.empty()) {
        std::ifstream db(roots.udev_data + "/c" + dev_numbers);
        for (std::string line; std::getline(db, line);)
            if (line == kIgnoreProperty) return {};
    }

    std::string warning = "ModemManager is running and may open " + device + " (" + kind +
                          ") and send it AT commands while the update runs. To keep it away, a udev rule";
    char* device_dir = realpath((tty + "/device").c_str(), nullptr);
    const std::optional<UsbAdapterInfo> usb = device_dir ? UsbAdapterOf(device_dir) : std::nullopt;
    std::free(device_dir);
    if (usb && !usb->product_id.empty()) {
        warning += " in /etc/udev/rules.d/60-ampflash-no-modemmanager.rules:\n  ATTRS{idVendor}==\"" + usb->vendor_id +
                   "\", ATTRS{idProduct}==\"" + usb->product_id + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n";
    } else {
        warning += " with ENV{ID_MM_DEVICE_IGNORE}=\"1\" for the adapter\n";
    }
    warning += "then 'sudo udevadm control --reload' and plug the adapter in again (the example " +
               std::string(kRuleExample) + ", see README.Debian there)";
    return warning;
}

}  // namespace platform
