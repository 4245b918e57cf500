// The ModemManager warning, on a fake /proc, /sys and udev database: given
// only for a USB serial or CDC-ACM port while ModemManager runs and no udev
// rule keeps it away, with the rule for that adapter.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/serial/modem_manager.h"

namespace {

namespace fs = std::filesystem;

// Builds a throwaway directory tree standing in for /proc, /sys and the udev database, and passes
// its paths to ModemManagerWarning through `roots`. The tree is removed on destruction.
class FakeSystem {
public:
    FakeSystem() {
        std::string t = (fs::temp_directory_path() / "ampflash-mm.XXXXXX").string();
        // mkdtemp fills in the X's inside t's own buffer, so t then holds the created directory's
        // path.
        root_ = mkdtemp(t.data()) ? t : "";
        roots.proc = root_ + "/proc";
        roots.sys = root_ + "/sys";
        roots.udev_data = root_ + "/udev";
        // Process 1 is named init, so a process scan always meets one entry that is not
        // ModemManager.
        fs::create_directories(roots.proc + "/1");
        Write(roots.proc + "/1/comm", "init\n");
        fs::create_directories(roots.udev_data);
    }
    ~FakeSystem() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A process whose comm file reads ModemManager stands for the running service.
    void RunModemManager() {
        fs::create_directories(roots.proc + "/812");
        Write(roots.proc + "/812/comm", "ModemManager\n");
    }

    // /sys/class/tty/NAME -> a device under a USB device VENDOR:PRODUCT
    // (none: a platform UART), bound to `driver`, in `subsystem`.
    void AddTty(const std::string& name, const std::string& numbers, const std::string& driver,
                const std::string& subsystem, const std::string& vendor, const std::string& product) {
        // Each tty gets its own USB device directory, so idVendor and idProduct stay per port.
        const std::string usb = roots.sys + "/devices/pci0000:00/usb1/usb-" + name;  // one USB device each
        const std::string dev =
            vendor.empty() ? roots.sys + "/devices/platform/serial8250/" + name : usb + "/interface0/" + name;
        fs::create_directories(dev);
        if (!vendor.empty()) {
            Write(usb + "/idVendor", vendor + "\n");
            Write(usb + "/idProduct", product + "\n");
        }
        // The driver and subsystem symlinks point into /sys/bus, as in sysfs, so the port's kind
        // can be found from the links.
        fs::create_directories(roots.sys + "/bus/" + subsystem + "/drivers/" + driver);
        fs::create_directory_symlink(roots.sys + "/bus/" + subsystem + "/drivers/" + driver, dev + "/driver");
        fs::create_directory_symlink(roots.sys + "/bus/" + subsystem, dev + "/subsystem");
        const std::string tty = roots.sys + "/class/tty/" + name;
        fs::create_directories(tty);
        fs::create_directory_symlink(dev, tty + "/device");
        // The dev file holds major:minor, the same key that names the port's udev database file.
        Write(tty + "/dev", numbers + "\n");
    }

    void IgnoreInUdev(const std::string& numbers) {
        // The file "c<major:minor>" carries ID_MM_DEVICE_IGNORE=1, the udev property that keeps
        // ModemManager away.
        Write(roots.udev_data + "/c" + numbers, "S:serial/by-id/usb-x\nE:ID_MM_DEVICE_IGNORE=1\nE:ID_BUS=usb\n");
    }

    platform::SystemRoots roots;

private:
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::string root_;
};

// Each row builds a fresh system with the same three ttys; only the device asked about and the
// running and ignored switches differ. The remote URL is no local device and must get no warning.
TEST(ModemManagerWarning, OnlyForPortsItMayProbe) {
    struct Row {
        const char* what;
        const char* device;
        bool running;
        bool ignored;
        std::string expect;  // a line the warning holds; empty: no warning
    };
    const Row rows[] = {
        {"CDC-ACM, running", "/dev/ttyACM0", true, false,
         "  ATTRS{idVendor}==\"2341\", ATTRS{idProduct}==\"0043\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""},
        {"USB serial, running", "/dev/ttyUSB0", true, false,
         "  ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", ENV{ID_MM_DEVICE_IGNORE}=\"1\""},
        {"CDC-ACM, not running", "/dev/ttyACM0", false, false, ""},
        {"CDC-ACM, running, kept away by udev", "/dev/ttyACM0", true, true, ""},
        {"a UART, running", "/dev/ttyS1", true, false, ""},
        {"a remote port", "rfc2217://10.0.0.5:2217", true, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FakeSystem sys;
        sys.AddTty("ttyACM0", "166:0", "cdc_acm", "usb", "2341", "0043");
        sys.AddTty("ttyUSB0", "188:0", "ftdi_sio", "usb-serial", "0403", "6001");
        sys.AddTty("ttyS1", "4:65", "serial8250", "platform", "", "");
        if (row.running) sys.RunModemManager();
        if (row.ignored) sys.IgnoreInUdev("166:0");

        const std::string warning = platform::ModemManagerWarning(row.device, sys.roots);

        if (row.expect.empty()) {
            EXPECT_EQ(warning, "");
        } else {
            // An rfind at position 0 tests that the warning starts with this text.
            EXPECT_EQ(warning.rfind(std::string("ModemManager is running and may open ") + row.device, 0), 0u)
                << warning;
            // Newlines on both sides require the udev rule, with this adapter's vendor and
            // product, as a whole line.
            EXPECT_NE(warning.find("\n" + row.expect + "\n"), std::string::npos) << warning;
        }
    }
}

}  // namespace
