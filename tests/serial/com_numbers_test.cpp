// COM1..COM4 for the serial devices of a fake machine: the order of the first
// numbering, numbers that stay with their device through unplugging, the
// kernel console, what the catalogue says of each device, the environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/serial/com_numbers.h"
#include "platform/serial/port_catalog.h"
#include "platform/serial/serial_device.h"
#include "tests/serial/serial_test_util.h"
#include "tests/support/fake_device_tree.h"

namespace {

using ampflash::test::FakeDeviceTree;
using ampflash::test::FakeUart;
using ampflash::test::FakeUsbAdapter;
using platform::ComNumber;
using Strings = std::vector<std::string>;

// What COM1..COM4 open now, as the window's CreateFileA resolves them.
Strings Targets() {
    Strings t;
    for (int n = 1; n <= 4; ++n) t.push_back(platform::ResolvePortName("COM" + std::to_string(n)));
    return t;
}

// The lines of the kept file, without its comments.
Strings KeptLines(const std::string& file) {
    std::ifstream f(file);
    Strings lines;
    for (std::string line; std::getline(f, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    return lines;
}

FakeUsbAdapter Adapter(const char* name, const char* driver, const char* usb_path, const char* ids,
                       const char* manufacturer, const char* product, const char* serial) {
    FakeUsbAdapter a;
    a.name = name;
    a.driver = driver;
    a.usb_path = usb_path;
    a.vendor_id = std::string(ids).substr(0, 4);
    a.product_id = std::string(ids).substr(5);
    a.manufacturer = manufacturer;
    a.product = product;
    a.serial = serial;
    return a;
}

FakeUsbAdapter Prolific() {
    return Adapter("ttyUSB1", "pl2303", "1-3", "067b:2303", "Prolific Technology Inc.", "USB-Serial Controller", "B7");
}

FakeUsbAdapter Arduino() {
    return Adapter("ttyACM0", "cdc_acm", "1-5", "2341:0043", "Arduino (www.arduino.cc)", "Uno", "C1");
}

TEST(ComNumbers, StayWithTheirDeviceThroughUnplugAndReplug) {
    FakeDeviceTree tree;
    FakeUsbAdapter a;  // FTDI, ttyUSB0 on socket 1-2
    const std::string a_id = tree.Plug(a);
    EXPECT_EQ(Targets(), (Strings{tree.Node("ttyUSB0"), "", "", ""}));

    const std::string b_id = tree.Plug(Prolific());
    EXPECT_EQ(Targets(), (Strings{tree.Node("ttyUSB0"), tree.Node("ttyUSB1"), "", ""}));

    // Unplugging the first renumbers nothing: COM1 waits for it, and opening
    // it meanwhile fails as for any missing device.
    tree.Unplug("ttyUSB0");
    const ComNumber com1 = platform::LookupComNumber(1);
    EXPECT_EQ(com1.source, ComNumber::Source::kAutomatic);
    EXPECT_EQ(com1.kept, a_id);
    EXPECT_EQ(com1.present, std::optional<bool>(false));
    EXPECT_EQ(Targets(), (Strings{a_id, tree.Node("ttyUSB1"), "", ""}));
    std::uint32_t error = 0;
    EXPECT_EQ(platform::OpenSerialDevice("COM1", &error), nullptr);

    // A new adapter meanwhile takes the lowest free number, not COM1.
    const std::string c_id = tree.Plug(Arduino());
    EXPECT_EQ(Targets(), (Strings{a_id, tree.Node("ttyUSB1"), tree.Node("ttyACM0"), ""}));

    // The first comes back on another socket, as another tty: COM1 again.
    a.name = "ttyUSB2";
    a.usb_path = "1-4";
    tree.Plug(a);
    EXPECT_EQ(Targets(), (Strings{tree.Node("ttyUSB2"), tree.Node("ttyUSB1"), tree.Node("ttyACM0"), ""}));
    EXPECT_EQ(KeptLines(tree.NumbersFile()), (Strings{"COM1 " + a_id, "COM2 " + b_id, "COM3 " + c_id}));
}

TEST(ComNumbers, UsbAdaptersFirstByTheirStableNameThenUarts) {
    FakeDeviceTree tree;
    tree.AddUart({"ttyS1", "0x2F8"});
    FakeUsbAdapter late;  // ttyUSB0, but its by-id name sorts after the other FTDI's
    late.serial = "Z9";
    tree.Plug(late);
    FakeUsbAdapter early;
    early.name = "ttyUSB1";
    early.usb_path = "1-3";
    early.serial = "A0";
    tree.Plug(early);
    tree.Plug(Arduino());
    tree.AddUart({"ttyS2", "0x3E8"});  // no number left for it

    EXPECT_EQ(Targets(),
              (Strings{tree.Node("ttyACM0"), tree.Node("ttyUSB1"), tree.Node("ttyUSB0"), tree.Node("ttyS1")}));
    for (const ComNumber& c : platform::ListComNumbers()) EXPECT_EQ(c.source, ComNumber::Source::kAutomatic);
}

TEST(ComNumbers, UartsWithHardwareInNaturalOrderAndNeverTheConsole) {
    FakeDeviceTree tree;
    tree.SetConsoles("tty0 ttyS0", "console=tty0 console=ttyS0,115200n8 quiet");
    tree.AddUart({"ttyS0"});
    tree.AddUart({"ttyS2", "0x0", 0});  // a slot with no UART
    tree.AddUart({"ttyS10", "0x2E8"});
    tree.AddUart({"ttyS3", "0x2E8"});
    EXPECT_EQ(Targets(), (Strings{tree.Node("ttyS3"), tree.Node("ttyS10"), "", ""}));
}

TEST(ComNumbers, ConsolesFromSysfsAndTheKernelCommandLine) {
    struct Case {
        const char* active;
        const char* cmdline;
        Strings names;
    };
    const Case cases[] = {
        {"tty0 ttyS0", "quiet", {"tty0", "ttyS0"}},
        {"", "console=ttyS1,115200n8 quiet", {"ttyS1"}},
        {"ttyS0", "console=ttyS0 console=/dev/ttyUSB0", {"ttyS0", "ttyUSB0"}},
        {"tty0", "console=tty0 -- console=ttyS1", {"tty0"}},  // after "--": init's arguments
        {"", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.active) + " | " + c.cmdline);
        FakeDeviceTree tree;
        tree.SetConsoles(c.active, c.cmdline);
        EXPECT_EQ(platform::KernelConsoleNames(), c.names);
    }

    // Any name that leads to the console's node is the console.
    FakeDeviceTree tree;
    tree.SetConsoles("tty0", "console=ttyS1");
    tree.AddUart({"ttyS1"});
    tree.AddUart({"ttyS2"});
    std::filesystem::create_symlink("ttyS1", tree.Node("serial0"));
    EXPECT_TRUE(platform::IsKernelConsole(tree.Node("ttyS1")));
    EXPECT_TRUE(platform::IsKernelConsole(tree.Node("serial0")));
    EXPECT_FALSE(platform::IsKernelConsole(tree.Node("ttyS2")));
}

TEST(ComNumbers, EveryNameOfTheConsoleIsKnown) {
    FakeDeviceTree tree;
    tree.SetConsoles("ttyS1", "console=ttyS1");
    tree.AddUart({"ttyS1"});
    tree.AddUart({"ttyS2"});
    std::filesystem::create_directories(tree.root() + "/sys/class/tty/tty0");
    {
        std::ofstream(tree.root() + "/sys/class/tty/tty0/active") << "tty4\n";
    }
    for (const char* name : {"console", "tty0", "tty4", "tty"}) std::ofstream(tree.Node(name)).put('\n');
    std::filesystem::create_symlink(tree.Node("console"), tree.root() + "/console-link");
    using platform::ConsoleMatch;
    const std::pair<std::string, ConsoleMatch> cases[] = {
        {tree.Node("ttyS1"), ConsoleMatch::kConsoleDevice},
        {tree.Node("ttyS2"), ConsoleMatch::kNone},
        {tree.Node("console"), ConsoleMatch::kAlias},
        {tree.root() + "/console-link", ConsoleMatch::kAlias},
        {tree.Node("tty0"), ConsoleMatch::kAlias},
        {tree.Node("tty4"), ConsoleMatch::kAlias},  // the virtual terminal on the screen
        {tree.Node("tty"), ConsoleMatch::kAlias},
        // This machine's own, by the numbers the kernel gives them.
        {"/dev/console", ConsoleMatch::kAlias},
        {"/dev/tty0", ConsoleMatch::kAlias},
        {"/dev/tty", ConsoleMatch::kAlias},
        {"/dev/null", ConsoleMatch::kNone},
    };
    for (const auto& [path, match] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(platform::MatchKernelConsole(path), match);
    }
}

TEST(ComNumbers, AKeptDeviceThatBecameTheConsoleIsNotUsed) {
    FakeDeviceTree tree;
    tree.AddUart({"ttyS1"});
    EXPECT_EQ(Targets()[0], tree.Node("ttyS1"));
    tree.SetConsoles("ttyS1", "");
    const ComNumber com1 = platform::LookupComNumber(1);
    EXPECT_TRUE(com1.console);
    EXPECT_EQ(com1.kept, tree.Node("ttyS1"));
    EXPECT_EQ(Targets(), (Strings{"", "", "", ""}));
}

TEST(ComNumbers, CatalogueDescribesEachDevice) {
    FakeDeviceTree tree;
    const std::string ftdi_id = tree.Plug(FakeUsbAdapter{});
    const std::string acm_id = tree.Plug(Arduino());
    tree.AddUart({"ttyS1", "0x2F8"});
    tree.AddUart({"ttyS2", "0x0", 0});
    tree.SetConsoles("ttyS1", "");

    const auto ports = platform::ListSerialPorts();
    ASSERT_EQ(ports.size(), 4u);  // not the virtual terminal tty0
    const auto& acm = ports[0];
    EXPECT_EQ(acm.name, "ttyACM0");
    EXPECT_EQ(acm.driver, "cdc_acm");  // the interface's driver: no port device in between
    ASSERT_TRUE(acm.usb);
    EXPECT_EQ(acm.usb->manufacturer, "Arduino (www.arduino.cc)");
    EXPECT_EQ(acm.by_id, Strings{acm_id});

    const auto& ftdi = ports[1];
    EXPECT_EQ(ftdi.device, tree.Node("ttyUSB0"));
    EXPECT_EQ(ftdi.kind, platform::SerialPortInfo::Kind::kUsb);
    EXPECT_EQ(ftdi.driver, "ftdi_sio");
    ASSERT_TRUE(ftdi.usb);
    EXPECT_EQ(ftdi.usb->vendor_id + ":" + ftdi.usb->product_id, "0403:6001");
    EXPECT_EQ(ftdi.usb->product, "FT232R USB UART");
    EXPECT_EQ(ftdi.usb->serial, "A1B2C3");
    EXPECT_EQ(ftdi.by_id, Strings{ftdi_id});
    EXPECT_EQ(ftdi.StableName(), ftdi_id);
    EXPECT_TRUE(ftdi.present);
    EXPECT_FALSE(ftdi.console);

    const auto& uart = ports[2];
    EXPECT_EQ(uart.name, "ttyS1");
    EXPECT_EQ(uart.kind, platform::SerialPortInfo::Kind::kOnBoard);
    EXPECT_EQ(uart.driver, "serial");  // past the serial core's port and ctrl devices
    EXPECT_EQ(uart.uart_port, "0x2F8");
    EXPECT_FALSE(uart.usb);
    EXPECT_TRUE(uart.hardware);
    EXPECT_TRUE(uart.console);
    EXPECT_EQ(uart.StableName(), tree.Node("ttyS1"));

    EXPECT_EQ(ports[3].name, "ttyS2");
    EXPECT_FALSE(ports[3].hardware);
    EXPECT_EQ(ports[3].uart_port, "");

    EXPECT_EQ(platform::FindSerialPort(ftdi_id)->name, "ttyUSB0");
    EXPECT_FALSE(platform::FindSerialPort(tree.Node("ttyUSB9")));
}

TEST(ComNumbers, TheEnvironmentWinsForOneRun) {
    FakeDeviceTree tree;
    // With the variable set nothing else is read, and nothing is kept.
    {
        testutil::ScopedEnv com1("AMPFLASH_COM1", "rfc2217://192.0.2.7:2217");
        tree.Plug(FakeUsbAdapter{});
        const ComNumber c = platform::LookupComNumber(1);
        EXPECT_EQ(c.source, ComNumber::Source::kEnvironment);
        EXPECT_EQ(c.variable, "AMPFLASH_COM1");
        EXPECT_EQ(c.target, "rfc2217://192.0.2.7:2217");
        EXPECT_FALSE(c.present.has_value());
        EXPECT_FALSE(std::filesystem::exists(tree.NumbersFile()));

        // A bare name stands for the node of that name.
        testutil::ScopedEnv com2("AMPFLASH_COM2", "ttyUSB9");
        const auto all = platform::ListComNumbers();
        EXPECT_EQ(all[1].source, ComNumber::Source::kEnvironment);
        EXPECT_EQ(all[1].target, tree.Node("ttyUSB9"));
        EXPECT_EQ(all[1].present, std::optional<bool>(false));
        // The adapter is numbered and kept all the same; COM1 is its number
        // once the variable is gone.
        EXPECT_EQ(all[0].target, "rfc2217://192.0.2.7:2217");
        EXPECT_EQ(all[2].source, ComNumber::Source::kNone);
    }
    EXPECT_EQ(platform::LookupComNumber(1).target, tree.Node("ttyUSB0"));
}

}  // namespace
