// ampflash ports and the port safety of ampflash write, against a fake
// machine (a device tree standing for /sys and /dev): what each port is, the
// COM number it has and where that came from, --assign and --unassign, a
// damaged numbers file, the JSON read by Python's own parser, and the kernel
// console refused by write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/rfc2217/sim_process.h"
#include "tests/support/fake_device_tree.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using ampflash::test::FakeDeviceTree;
using ampflash::test::FakeUart;
using ampflash::test::FakeUsbAdapter;
using clitest::Ampflash;
using clitest::Lines;
using clitest::ReadFile;
using clitest::TempDir;
using clitest::WriteFile;
using Strings = std::vector<std::string>;

// `text` with every `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The output with the tree's root cut from its paths and each run of blanks
// made one (the columns are as wide as the longest path).
Strings Shown(const std::string& out, const FakeDeviceTree& tree) {
    std::string s = Replaced(Replaced(out, tree.root(), ""), tree.state_home(), "STATE");
    std::string squeezed;
    for (char c : s)
        if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' ')) squeezed += c;
    return Lines(squeezed);
}

Strings KeptLines(const std::string& file) {
    Strings kept;
    for (const std::string& line : Lines(ReadFile(file)))
        if (!line.empty() && line[0] != '#') kept.push_back(line);
    return kept;
}

// The machine of most tests: an FTDI adapter, the console on ttyS0, a UART
// on ttyS1 and an empty ttyS2 slot.
std::string Machine(FakeDeviceTree& tree) {
    tree.SetConsoles("tty0 ttyS0", "console=ttyS0,115200n8");
    tree.AddUart({"ttyS0", "0x3F8"});
    tree.AddUart({"ttyS1", "0x2F8"});
    tree.AddUart({"ttyS2", "0x0", 0});
    return tree.Plug(FakeUsbAdapter{});
}

const char* const kById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";

TEST(Ports, EachPortWithItsDetailsAndEachNumberWithItsSource) {
    FakeDeviceTree tree;
    Machine(tree);
    auto r = Ampflash({"ports"}, {"AMPFLASH_COM4=rfc2217://192.0.2.7:2217"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Shown(r.out, tree),
              (Strings{
                  "Serial ports:",
                  " /dev/ttyUSB0 COM1 ftdi_sio, USB 0403:6001 FTDI FT232R USB UART, serial A1B2C3",
                  " " + std::string(kById),
                  " /dev/ttyS0 - serial, UART at 0x3F8, KERNEL CONSOLE: gets no number, write refuses it",
                  " /dev/ttyS1 COM2 serial, UART at 0x2F8",
                  " (1 more /dev/ttyS* without a UART behind them)",
                  "",
                  "COM ports (kept in STATE/ampflash/com-ports):",
                  " COM1 /dev/ttyUSB0 automatic, present",
                  " COM2 /dev/ttyS1 automatic, present",
                  " COM3 - no device",
                  " COM4 rfc2217://192.0.2.7:2217 environment (AMPFLASH_COM4)",
              }))
        << r.out;

    // Unplugged, the adapter keeps COM1 under its by-id name.
    tree.Unplug("ttyUSB0");
    r = Ampflash({"ports"}, {"AMPFLASH_COM3=ttyUSB9"});
    EXPECT_EQ(r.exit, 0) << r.err;
    const Strings shown = Shown(r.out, tree);
    ASSERT_GE(shown.size(), 4u) << r.out;
    EXPECT_EQ(Strings(shown.end() - 4, shown.end()),
              (Strings{" COM1 " + std::string(kById) + " automatic, not present", " COM2 /dev/ttyS1 automatic, present",
                       " COM3 /dev/ttyUSB9 environment (AMPFLASH_COM3), not present", " COM4 - no device"}))
        << r.out;
}

TEST(Ports, JsonReadByPythonsParser) {
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
    FakeDeviceTree tree;
    Machine(tree);
    TempDir dir;
    const auto r = Ampflash({"ports", "--json"}, {"AMPFLASH_COM4=rfc2217://192.0.2.7:2217"});
    ASSERT_EQ(r.exit, 0) << r.err;
    WriteFile(dir.File("ports.json"), r.out);
    // Python from a folder of its own (the project's serial/ would shadow
    // modules), printing what it read, one fact a line.
    const std::string script =
        "import json, sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "root = sys.argv[2]\n"
        "cut = lambda p: p.replace(root, '') if isinstance(p, str) else p\n"
        "for p in d['ports']:\n"
        "    u = p['usb'] or {}\n"
        "    print(cut(p['device']), p['kind'], p['driver'], u.get('vendor_id'), u.get('product_id'),\n"
        "          u.get('serial'), [cut(b) for b in p['by_id']], p['com'], p['console'], p['uart_port'])\n"
        "print('without uart', d['ports_without_uart'])\n"
        "for c in d['com']:\n"
        "    print(c['port'], c['source'], cut(c['device']), cut(c['kept_as']), c['variable'], c['present'])\n";
    WriteFile(dir.File("read.py"), script);
    const std::string command = "cd '" + dir.path() + "' && /usr/bin/python3 read.py ports.json '" + tree.root() +
                                "' > out.txt 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << ReadFile(dir.File("out.txt"));
    EXPECT_EQ(Lines(ReadFile(dir.File("out.txt"))),
              (Strings{
                  "/dev/ttyUSB0 usb ftdi_sio 0403 6001 A1B2C3 ['" + std::string(kById) + "'] ['COM1'] False None",
                  "/dev/ttyS0 on-board serial None None None [] [] True 0x3F8",
                  "/dev/ttyS1 on-board serial None None None [] ['COM2'] False 0x2F8",
                  "without uart 1",
                  "COM1 automatic /dev/ttyUSB0 " + std::string(kById) + " None True",
                  "COM2 automatic /dev/ttyS1 /dev/ttyS1 None True",
                  "COM3 none None None None None",
                  "COM4 environment rfc2217://192.0.2.7:2217 None AMPFLASH_COM4 None",
              }));
}

TEST(Ports, AssignAndUnassign) {
    FakeDeviceTree tree;
    const std::string adapter = Machine(tree);
    const std::string uart = tree.Node("ttyS1");
    auto numbers = [&] {
        const auto r = Ampflash({"ports"});
        EXPECT_EQ(r.exit, 0) << r.err;
        const Strings shown = Shown(r.out, tree);
        return shown.size() < 4 ? Strings{} : Strings(shown.end() - 4, shown.end());
    };
    ASSERT_EQ(numbers()[0], " COM1 /dev/ttyUSB0 automatic, present");

    // The UART by its bare name: COM1 is its, and the adapter that had COM1
    // takes the lowest number free (its own old COM2 is the UART's no more).
    auto r = Ampflash({"ports", "--assign", "com1", "ttyS1"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Shown(r.out, tree),
              (Strings{"COM1 -> /dev/ttyS1 (assigned)", "COM1 no longer stands for " + std::string(kById)}));
    EXPECT_EQ(numbers(), (Strings{" COM1 /dev/ttyS1 assigned, present", " COM2 /dev/ttyUSB0 automatic, present",
                                  " COM3 - no device", " COM4 - no device"}));

    // The adapter by its node is kept under its by-id name, and moves.
    r = Ampflash({"ports", "--assign", "COM4", tree.Node("ttyUSB0")});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(KeptLines(tree.NumbersFile()), (Strings{"COM1 " + uart + " assigned", "COM4 " + adapter + " assigned"}));

    // Unassigned, it stays without a number though three are free.
    r = Ampflash({"ports", "--unassign", "COM4"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Shown(r.out, tree),
              (Strings{"COM4 no longer stands for " + std::string(kById) +
                       "; that device gets no number until one is assigned"}));
    EXPECT_EQ(numbers(), (Strings{" COM1 /dev/ttyS1 assigned, present", " COM2 - no device", " COM3 - no device",
                                  " COM4 - no device"}));
    EXPECT_EQ(KeptLines(tree.NumbersFile()), (Strings{"COM1 " + uart + " assigned", "none " + adapter}));
    // Assigning again takes it out of the "none" list.
    r = Ampflash({"ports", "--assign", "COM3", adapter});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(KeptLines(tree.NumbersFile()), (Strings{"COM1 " + uart + " assigned", "COM3 " + adapter + " assigned"}));
    // The variable still wins for a run, and --assign says so.
    r = Ampflash({"ports", "--assign", "COM3", adapter}, {"AMPFLASH_COM3=sim:x"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Shown(r.out, tree), (Strings{"COM3 -> " + std::string(kById) + " (assigned)",
                                           "note: AMPFLASH_COM3 is set and overrides COM3 while it is"}));
}

TEST(Ports, AssignRefusals) {
    FakeDeviceTree tree;
    Machine(tree);
    TempDir dir;
    WriteFile(dir.File("file"), "");
    struct Case {
        Strings args;
        int exit;
        std::string says;  // in stderr, the tree's root cut
    };
    const Case cases[] = {
        {{"--assign", "COM2", "ttyUSB7"}, 1, "cannot assign COM2: /dev/ttyUSB7: No such file or directory"},
        {{"--assign", "COM2", dir.File("file")}, 1, "is not a serial device"},
        {{"--assign", "COM2", "ttyS0"}, 1, "cannot assign COM2: /dev/ttyS0 is the kernel console"},
        {{"--assign", "COM2", "ttyS2"}, 1, "cannot assign COM2: /dev/ttyS2 has no UART behind it"},
        {{"--assign", "COM2", "dev/ttyS1"}, 1, "give a device path or a name of /dev"},
        {{"--assign", "COM5", "ttyS1"}, 2, "--assign takes COM1..COM4"},
        {{"--assign", "COM2"}, 2, "--assign COM2 needs a device"},
        {{"--unassign", "LPT1"}, 2, "--unassign takes COM1..COM4"},
        {{"--unassign", "COM1", "--json"}, 2, "give one of --json, --assign and --unassign"},
    };
    ASSERT_EQ(Ampflash({"ports"}).exit, 0);
    const std::string before = ReadFile(tree.NumbersFile());
    ASSERT_NE(before, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Strings args = {"ports"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Ampflash(args);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(Replaced(r.err, tree.root(), "").find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(tree.NumbersFile()), before);
    }
}

TEST(Ports, ADamagedNumbersFileIsSetAsideWithOneWarningAndRebuilt) {
    struct Case {
        std::string text;
        const char* why;
        std::string kept;  // the line that still reads, kept; "" for none
    };
    const Case cases[] = {
        {"COM1 /dev/a\nCOM1 /dev/b\n", "line 2: COM1 twice", "COM1 /dev/a"},
        {"COM1 /dev/a\nCOM2 /dev/a\n", "line 2: /dev/a twice", "COM1 /dev/a"},
        {"# kept\nCOM5 /dev/x\nCOM3 /dev/c assigned\n", "line 2: 'COM5' is not COM1..COM4 or none",
         "COM3 /dev/c assigned"},
        {"COM1 dev/ttyUSB0\n", "line 1: no device path", ""},
        {"COM1\n", "line 1: no device path", ""},
        {"COM1 /dev/a automatic\nCOM2 /dev/b\n", "line 1: unexpected 'automatic'", "COM2 /dev/b"},
        {"none /dev/a assigned\n", "line 1: unexpected 'assigned'", ""},
        {std::string("COM1 /dev/\0\xff\nCOM2 /dev/b\n", 25), "line 1: not text", "COM2 /dev/b"},
        {std::string(70 * 1024, '#'), "larger than 64 KiB", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FakeDeviceTree tree;
        const std::string adapter = tree.Plug(FakeUsbAdapter{});
        std::filesystem::create_directories(tree.state_home() + "/ampflash");
        WriteFile(tree.NumbersFile(), c.text);

        auto r = Ampflash({"ports"});
        EXPECT_EQ(r.exit, 0);
        const std::string file = tree.NumbersFile();
        EXPECT_EQ(r.err, "ampflash: the COM port numbers in " + file + " are damaged (" + c.why +
                             "); kept aside as " + file +
                             ".damaged; the lines that still read are kept, the rest numbered again\n");
        EXPECT_EQ(ReadFile(file + ".damaged"), c.text);
        // The adapter takes the lowest number the kept line leaves free.
        const std::string com = c.kept.starts_with("COM1") ? "COM2" : "COM1";
        Strings expected = {com + " " + adapter};
        if (!c.kept.empty()) expected.insert(c.kept < expected[0] ? expected.begin() : expected.end(), c.kept);
        EXPECT_EQ(KeptLines(file), expected);
        EXPECT_NE(r.out.find(com + "  " + tree.Node("ttyUSB0")), std::string::npos) << r.out;

        r = Ampflash({"ports"});
        EXPECT_EQ(r.err, "");
    }
}

TEST(Ports, NumbersThatCannotBeKeptHoldForTheRun) {
    FakeDeviceTree tree;
    tree.Plug(FakeUsbAdapter{});
    TempDir dir;
    WriteFile(dir.File("file"), "");  // the state directory would be under a file
    const auto r = Ampflash({"ports"}, {"XDG_STATE_HOME=" + dir.File("file") + "/state"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "ampflash: COM port numbers hold for this run only: cannot read " + dir.File("file") +
                         "/state/ampflash/com-ports: Not a directory\n");
    EXPECT_NE(r.out.find("COM1  " + tree.Node("ttyUSB0")), std::string::npos) << r.out;
}

// A pseudo-terminal pair whose slave a device node of the tree leads to: what
// a program writes there is read from the master. The pair keeps a slave
// descriptor of its own, so that the master never sees a hang-up.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        path_ = ptsname(master_);
        keeper_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        if (keeper_ >= 0) close(keeper_);
        if (master_ >= 0) close(master_);
    }
    const std::string& path() const { return path_; }
    // Whatever has arrived, waiting up to `ms` for a first byte.
    std::string Received(int ms) {
        std::string got;
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, got.empty() ? ms : 0) > 0) {
            char buf[256];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int master_ = -1, keeper_ = -1;
    std::string path_;
};

updatefile::Bytes Pattern(std::size_t n, unsigned seed) {
    updatefile::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return b;
}

TEST(WritePorts, TheKernelConsoleIsRefusedUnlessNamedAsAPathWithAllowConsole) {
    FakeDeviceTree tree;
    Pty console;
    ASSERT_FALSE(console.path().empty());
    tree.SetConsoles("tty0 ttyS0", "console=ttyS0,115200n8");
    FakeUart s0("ttyS0");
    s0.node_target = console.path();
    tree.AddUart(s0);
    std::filesystem::create_symlink("ttyS0", tree.Node("serial0"));
    TempDir dir;
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("console").Control(Pattern(200, 1)).Save(dir.File("u.BIN")), "");
    const std::string node = tree.Node("ttyS0");

    struct Case {
        Strings args;
        Strings env;
        const char* port;    // as the refusal names it
        std::string device;  // the root cut
    };
    const Case cases[] = {
        {{"--port", node}, {}, "COM1", "/dev/ttyS0"},
        {{"--port", tree.Node("serial0")}, {}, "COM1", "/dev/serial0"},
        {{"--port", "ttyS0", "--allow-console"}, {}, "COM1", "/dev/ttyS0"},  // not a path
        {{"--port", "COM2"}, {"AMPFLASH_COM2=" + node}, "COM2", "/dev/ttyS0"},
        {{"--port", "COM2", "--allow-console"}, {"AMPFLASH_COM2=ttyS0"}, "COM2", "/dev/ttyS0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.env.empty() ? "" : " with " + c.env[0]));
        Strings args = {"write", dir.File("u.BIN"), "--only", "control"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = Ampflash(args, c.env);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.out, "");
        const std::string err = Replaced(r.err, tree.root(), "");
        EXPECT_TRUE(err.starts_with("ampflash write: " + std::string(c.port) + " -> " + c.device +
                                    " is the active kernel console"))
            << r.err;
        EXPECT_NE(err.find("--port " + c.device + " --allow-console"), std::string::npos) << r.err;
        EXPECT_EQ(console.Received(0), "");
    }

    // Named as a path with --allow-console, the run goes ahead: the firmware
    // negotiation's bytes reach the line (nobody answers there).
    const auto r = Ampflash({"write", dir.File("u.BIN"), "--only", "control", "--port", node, "--allow-console"});
    EXPECT_EQ(r.exit, 12) << r.err;
    ASSERT_FALSE(Lines(r.out).empty());
    EXPECT_EQ(Replaced(Lines(r.out)[0], tree.root(), ""), "COM1 -> /dev/ttyS0 (the kernel console: --allow-console given)");
    EXPECT_NE(console.Received(1000), "");
}

TEST(WritePorts, COM1ByItselfIsTheAdapterPluggedIn) {
    TempDir dir;
    amptest::SimProcess sim({"--pty", "--dump", dir.File("flash"), "--time", "erase=100"});
    ASSERT_FALSE(sim.pty_path().empty()) << sim.line();
    FakeDeviceTree tree;
    FakeUsbAdapter adapter;
    adapter.node_target = sim.pty_path();
    tree.Plug(adapter);
    const updatefile::Bytes control = Pattern(300, 2);
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("auto").Control(control).Save(dir.File("u.BIN")), "");

    // No --port: COM1, which the adapter got the first time it was seen.
    const auto r = Ampflash({"write", dir.File("u.BIN"), "--only", "control"});
    EXPECT_EQ(r.exit, 0) << r.err;
    ASSERT_FALSE(Lines(r.out).empty());
    EXPECT_EQ(Lines(r.out)[0], "COM1 -> " + tree.Node("ttyUSB0"));
    EXPECT_EQ(sim.Stop(), 0);
    std::string want(control.begin(), control.end());
    want.resize(256 * 1024, '\xFF');
    EXPECT_TRUE(ReadFile(dir.File("flash/control.bin")) == want) << "the flash does not hold the section";

    // A bare name of /dev is a device of the tree, missing here.
    const auto missing = Ampflash({"write", dir.File("u.BIN"), "--only", "control", "--port", "ttyUSB5"});
    EXPECT_EQ(missing.exit, 10) << missing.err;
    ASSERT_FALSE(Lines(missing.out).empty());
    EXPECT_EQ(Lines(missing.out)[0], "COM1 -> " + tree.Node("ttyUSB5"));
}

}  // namespace
