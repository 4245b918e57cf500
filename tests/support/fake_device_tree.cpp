/*
 * Builds a throw-away directory that imitates sysfs, /dev and /proc/cmdline, and points
 * AMPFLASH_TEST_DEVICE_ROOT and XDG_STATE_HOME at it while the object lives. The constructor makes
 * the temporary directory with a root and a state part, a virtual tty0 and the console files, and
 * only then swaps the variables. Plug and AddUart write attribute files under sys/devices, link
 * sys/class/tty/NAME to the tty directory with relative links, and create the node under dev.
 * Unplug finds the tty directory through that class link, so it must run before anything else
 * removes the link. The destructor restores both variables and deletes the whole directory.
 */
#include "tests/support/fake_device_tree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ampflash::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRootVariable = "AMPFLASH_TEST_DEVICE_ROOT";
constexpr const char* kStateVariable = "XDG_STATE_HOME";
constexpr const char* kUsbController = "sys/devices/pci0000:00/0000:00:14.0/usb1";
constexpr const char* kUartParent = "sys/devices/pnp0";

// Creates missing parent directories first; an existing file is overwritten, so writing an
// attribute twice keeps only the last text.
void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A relative link, as sysfs and udev make them.
void Link(const fs::path& link, const fs::path& target) {
    // The old link is removed first so that plugging a device again replaces it rather than
    // failing. The stored target is relative to the link's directory, e.g. root/sys/class/tty/tty0
    // pointing at root/sys/devices/virtual/tty/tty0 stores ../../devices/virtual/tty/tty0.
    fs::create_directories(link.parent_path());
    fs::remove(link);
    fs::create_directory_symlink(fs::relative(target, link.parent_path()), link);
}

void MakeNode(const fs::path& node, const std::string& target) {
    fs::create_directories(node.parent_path());
    fs::remove(node);
    // An empty target gives an empty regular file; otherwise the node is a symlink to the given
    // tty, so opening the node opens that tty.
    if (target.empty()) {
        Write(node, "");
    } else {
        fs::create_symlink(target, node);
    }
}

// Returns the previous value, or nullopt when the variable was unset, so Restore can tell
// "restore" from "unset".
std::optional<std::string> Swap(const char* name, const std::string& value) {
    std::optional<std::string> old;
    if (const char* v = getenv(name)) old = v;
    setenv(name, value.c_str(), 1);
    return old;
}

void Restore(const char* name, const std::optional<std::string>& old) {
    if (old) {
        setenv(name, old->c_str(), 1);
    } else {
        unsetenv(name);
    }
}

// udev's ID_SERIAL: blanks become underscores.
std::string Underscored(std::string s) {
    for (char& c : s)
        if (c == ' ') c = '_';
    return s;
}

}  // namespace

FakeDeviceTree::FakeDeviceTree() {
    // mkdtemp replaces the XXXXXX in place in the string's buffer, which is why dir_ holds the
    // template before the call.
    dir_ = (fs::temp_directory_path() / "ampflash-devices-XXXXXX").string();
    if (!mkdtemp(dir_.data())) throw std::runtime_error("mkdtemp failed");
    root_ = dir_ + "/root";
    state_ = dir_ + "/state";
    fs::create_directories(root_ + "/sys/class/tty");
    fs::create_directories(root_ + "/dev");
    fs::create_directories(state_);
    // Virtual terminals are listed too, with no device behind them.
    fs::create_directories(root_ + "/sys/devices/virtual/tty/tty0");
    Link(root_ + "/sys/class/tty/tty0", root_ + "/sys/devices/virtual/tty/tty0");
    // Default console files, so code that reads them finds tty0 and a command line without a
    // console setting.
    SetConsoles("tty0", "quiet");
    // The variables are swapped only after the tree exists, so a throw above leaves the
    // environment untouched.
    old_root_ = Swap(kRootVariable, root_);
    old_state_ = Swap(kStateVariable, state_);
}

FakeDeviceTree::~FakeDeviceTree() {
    Restore(kRootVariable, old_root_);
    Restore(kStateVariable, old_state_);
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string FakeDeviceTree::ById(const FakeUsbAdapter& a) const {
    // With the defaults the generated name is usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0; a ttyACM
    // name gets no -port0 suffix.
    if (!a.by_id.empty()) return root_ + "/dev/serial/by-id/" + a.by_id;
    return root_ + "/dev/serial/by-id/usb-" + Underscored(a.manufacturer) + "_" + Underscored(a.product) + "_" +
           a.serial + "-if00" + (a.name.starts_with("ttyUSB") ? "-port0" : "");
}

std::string FakeDeviceTree::Plug(const FakeUsbAdapter& a) {
    const fs::path usb = fs::path(root_) / kUsbController / a.usb_path;
    Write(usb / "idVendor", a.vendor_id + "\n");
    Write(usb / "idProduct", a.product_id + "\n");
    if (!a.manufacturer.empty()) Write(usb / "manufacturer", a.manufacturer + "\n");
    if (!a.product.empty()) Write(usb / "product", a.product + "\n");
    if (!a.serial.empty()) Write(usb / "serial", a.serial + "\n");
    // The interface directory is the USB path plus ":1.0", e.g. "1-2:1.0" under ".../usb1/1-2".
    const fs::path interface = usb / (a.usb_path + ":1.0");
    const fs::path driver = fs::path(root_) / "sys/bus/usb/drivers" / a.driver;
    fs::create_directories(driver);
    Link(interface / "driver", driver);
    // A usb-serial adapter has a port device between the interface and the
    // tty; a CDC-ACM modem's tty hangs off the interface itself.
    fs::path device = interface;
    if (a.name.starts_with("ttyUSB")) {
        device = interface / a.name;
        Link(device / "driver", driver);
    }
    if (!a.latency_timer.empty()) Write(device / "latency_timer", a.latency_timer + "\n");
    const fs::path tty = device / "tty" / a.name;
    Write(tty / "dev", "188:0\n");
    Link(tty / "device", device);
    Link(fs::path(root_) / "sys/class/tty" / a.name, tty);
    MakeNode(Node(a.name), a.node_target);
    const std::string link = ById(a);
    fs::create_directories(fs::path(link).parent_path());
    fs::remove(link);
    // The by-id link target "../../NAME" resolves from dev/serial/by-id to dev/NAME, the node made
    // just above.
    fs::create_symlink("../../" + a.name, link);
    return link;
}

void FakeDeviceTree::AddUart(const FakeUart& u) {
    // Since Linux 6.5: the driver's device (the PNP device), then the serial
    // core's controller and port, then the tty.
    const std::string id = "00:0" + u.name.substr(4);
    const fs::path dev = fs::path(root_) / kUartParent / id;
    const fs::path port = dev / (id + ":0") / (id + ":0.0");
    const fs::path drivers = fs::path(root_) / "sys/bus";
    fs::create_directories(drivers / "pnp/drivers" / u.driver);
    fs::create_directories(drivers / "serial-base/drivers/ctrl");
    fs::create_directories(drivers / "serial-base/drivers/port");
    Link(dev / "driver", drivers / "pnp/drivers" / u.driver);
    Link(dev / (id + ":0") / "driver", drivers / "serial-base/drivers/ctrl");
    Link(port / "driver", drivers / "serial-base/drivers/port");
    const fs::path tty = port / "tty" / u.name;
    Write(tty / "port", u.port + "\n");
    Write(tty / "type", std::to_string(u.type) + "\n");
    if (!u.flags.empty()) Write(tty / "flags", u.flags + "\n");
    Link(tty / "device", port);
    Link(fs::path(root_) / "sys/class/tty" / u.name, tty);
    MakeNode(Node(u.name), u.node_target);
}

void FakeDeviceTree::Unplug(const std::string& name) {
    const fs::path cls = fs::path(root_) / "sys/class/tty" / name;
    std::error_code ignored;
    // The class link is resolved before it is removed, since the real tty directory can only be
    // found through it; on failure tty is empty and only the link, node and by-id links go.
    const fs::path tty = fs::canonical(cls, ignored);
    fs::remove(cls, ignored);
    if (!tty.empty()) fs::remove_all(tty, ignored);
    fs::remove(Node(name), ignored);
    const fs::path by_id = fs::path(root_) / "dev/serial/by-id";
    if (fs::exists(by_id)) {
        for (const auto& e : fs::directory_iterator(by_id)) {
            // Any by-id link whose target ends in this name is removed, whichever name it was
            // created under.
            if (fs::read_symlink(e.path(), ignored).filename() == name) fs::remove(e.path(), ignored);
        }
    }
}

void FakeDeviceTree::SetConsoles(const std::string& active, const std::string& cmdline) {
    Write(fs::path(root_) / "sys/class/tty/console/active", active + "\n");
    Write(fs::path(root_) / "proc/cmdline", cmdline + "\n");
}

}  // namespace ampflash::test
