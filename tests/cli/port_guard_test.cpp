// What `write` and `probe` refuse or say before a port is opened: every
// name of the system console (on a fake machine whose console and its
// aliases lead to pseudo-terminals, so that a byte that got through would
// show), a COM number with no device, and a pseudo-terminal that cannot
// carry the break DISPLAY needs. And the port as it was found afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/support/fake_device_tree.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::Ampflash;
using clitest::TempDir;
using clitest::WriteFile;

// A pseudo-terminal whose master this test holds: what the far end of a port
// would receive.
struct Pty {
    Pty() {
        char buf[256] = {};
        int slave = -1;
        if (openpty(&master, &slave, buf, nullptr, nullptr) != 0) return;
        struct stat st {};
        fstat(slave, &st);
        number = st.st_rdev;
        close(slave);
        name = buf;
        fcntl(master, F_SETFL, O_NONBLOCK);
    }
    ~Pty() {
        if (master >= 0) close(master);
    }
    // "136:4", as sysfs writes a device number.
    std::string Sysfs() const { return std::to_string(major(number)) + ":" + std::to_string(minor(number)); }
    // What reached the far end so far.
    std::string Received() const {
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
    int master = -1;
    std::string name;
    dev_t number = 0;
};

void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, text + "\n");
}

TEST(PortGuard, NoNameOfTheConsoleIsOpened) {
    ampflash::test::FakeDeviceTree tree;
    TempDir dir;
    // The console (from the kernel command line), /dev/console, the virtual
    // terminal on the screen and /dev/tty: each leads to a pty of its own.
    Pty serial, console, vt, tty;
    ASSERT_GE(tty.master, 0);
    tree.SetConsoles("tty0", "console=ttyS9,115200n8");
    const std::string sys = tree.root() + "/sys/class/tty/";
    WriteText(sys + "ttyS9/dev", serial.Sysfs());
    WriteText(sys + "console/dev", console.Sysfs());
    WriteText(sys + "tty0/active", "tty5");
    WriteText(sys + "tty5/dev", vt.Sysfs());
    WriteText(sys + "tty/dev", tty.Sysfs());
    std::filesystem::create_symlink(serial.name, tree.Node("ttyS9"));
    std::filesystem::create_symlink(tree.Node("ttyS9"), dir.File("link-to-console"));
    struct Node {
        std::string path;
        dev_t number;
    };
    const Node nodes[] = {
        {tree.Node("console"), console.number},     {tree.Node("tty5"), vt.number},
        {dir.File("same-number-as-ttyS9"), serial.number}, {dir.File("same-number-as-console"), console.number},
        {dir.File("same-number-as-vt"), vt.number},        {dir.File("same-number-as-tty"), tty.number},
    };
    for (const Node& n : nodes) {
        if (mknod(n.path.c_str(), S_IFCHR | 0600, n.number) != 0)
            GTEST_SKIP() << "mknod is not permitted here: " << std::strerror(errno);
    }

    struct Case {
        std::string port;
        bool alias;  // a name that is no serial line: --allow-console does not pass it
    };
    const Case cases[] = {
        {tree.Node("ttyS9"), false},
        {"ttyS9", false},
        {dir.File("link-to-console"), false},
        {dir.File("same-number-as-ttyS9"), false},
        {tree.Node("console"), true},
        {"console", true},
        {dir.File("same-number-as-console"), true},
        {tree.Node("tty5"), true},
        {dir.File("same-number-as-vt"), true},
        {dir.File("same-number-as-tty"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const auto r = Ampflash({"probe", "--port", c.port});
        EXPECT_EQ(r.exit, 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.alias ? "is a name of the system console" : "is the active kernel console"),
                  std::string::npos)
            << r.err;
        if (c.alias) {
            const auto allowed = Ampflash({"probe", "--port", c.port, "--allow-console"});
            EXPECT_EQ(allowed.exit, 2) << allowed.out << allowed.err;
        }
    }
    // The write refuses them as the probe does, before anything is sent.
    ASSERT_EQ(updatefile::UpdateFileBuilder().ForFileType(1).Title("t").Display(std::vector<std::uint8_t>(64, 1))
                  .Save(dir.File("fw.BIN")),
              "");
    const auto w = Ampflash({"write", dir.File("fw.BIN"), "--port", dir.File("same-number-as-vt")});
    EXPECT_EQ(w.exit, 2) << w.out << w.err;
    EXPECT_EQ(w.out.find("Adjusting baud rate"), std::string::npos) << w.out;

    for (const Pty* p : {&serial, &console, &vt, &tty}) EXPECT_EQ(p->Received(), "") << p->name;
}

TEST(PortGuard, AComNumberWithNoDeviceIsRefusedBeforeTheRun) {
    ampflash::test::FakeDeviceTree tree;  // a machine without serial ports
    TempDir dir;
    ASSERT_EQ(updatefile::UpdateFileBuilder().ForFileType(1).Title("t").Control(std::vector<std::uint8_t>(64, 1))
                  .Save(dir.File("fw.BIN")),
              "");
    const auto w = Ampflash({"write", dir.File("fw.BIN"), "--port", "COM2"});
    EXPECT_EQ(w.exit, 10) << w.out << w.err;
    EXPECT_EQ(w.out.find("Adjusting baud rate"), std::string::npos) << w.out;
    EXPECT_NE(w.err.find("no device stands for COM2"), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("hint: 'ampflash ports'"), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("--assign COM2"), std::string::npos) << w.err;

    const auto p = Ampflash({"probe", "--port", "COM2"});
    EXPECT_EQ(p.exit, 10) << p.out;
    EXPECT_NE(p.out.find("verdict:     the port could not be opened: no device stands for COM2"), std::string::npos)
        << p.out;
    EXPECT_NE(p.out.find("--assign COM2"), std::string::npos) << p.out;
}

TEST(PortGuard, APseudoTerminalCarriesNoBreakAndSaysSo) {
    TempDir dir;
    ASSERT_EQ(updatefile::UpdateFileBuilder().ForFileType(1).Title("t").Display(std::vector<std::uint8_t>(64, 1))
                  .Control(std::vector<std::uint8_t>(64, 2)).Save(dir.File("fw.BIN")),
              "");
    Pty line;  // nobody answers on it
    ASSERT_GE(line.master, 0);
    const std::string warning = line.name + " is a pseudo-terminal, which carries no break";

    const auto w = Ampflash({"write", dir.File("fw.BIN"), "--port", line.name, "--no-wait"});
    EXPECT_NE(w.exit, 0);
    const std::size_t before = w.err.find("ampflash write: warning: " + warning);
    const std::size_t box = w.err.find("Communication error: ");
    const std::size_t hint = w.err.find("  hint: " + warning);
    EXPECT_NE(before, std::string::npos) << w.err;
    EXPECT_NE(box, std::string::npos) << w.err;
    EXPECT_NE(hint, std::string::npos) << w.err;
    EXPECT_LT(before, box);
    EXPECT_LT(box, hint);

    // CONTROL alone needs no break: no warning.
    const auto control = Ampflash({"write", dir.File("fw.BIN"), "--port", line.name, "--only", "control", "--no-wait"});
    EXPECT_EQ(control.err.find("carries no break"), std::string::npos) << control.err;

    const auto p = Ampflash({"probe", "--port", line.name, "--rate", "57600"});
    EXPECT_NE(p.out.find("break:       " + warning), std::string::npos) << p.out;
}

TEST(PortGuard, TheLineSettingsAreLeftAsTheyWereFound) {
    Pty line;
    ASSERT_GE(line.master, 0);
    // As a terminal program left it: 115200, canonical, echo.
    termios found {};
    ASSERT_EQ(tcgetattr(line.master, &found), 0);
    cfsetispeed(&found, B115200);
    cfsetospeed(&found, B115200);
    found.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(line.master, TCSANOW, &found), 0);
    ASSERT_EQ(tcgetattr(line.master, &found), 0);

    const auto p = Ampflash({"probe", "--port", line.name, "--rate", "57600"});
    EXPECT_EQ(p.exit, 12) << p.out << p.err;  // nobody answers; the line was set to 57600 raw
    termios after {};
    ASSERT_EQ(tcgetattr(line.master, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), B115200);
    EXPECT_EQ(cfgetispeed(&after), B115200);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
    EXPECT_EQ(after.c_cflag, found.c_cflag);
}

}  // namespace
