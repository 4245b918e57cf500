// ampflash probe as a process: against ampflash-sim (over RFC 2217 and on a
// pseudo-terminal) it finds the amplifier; against a pseudo-terminal that
// nobody answers it says so, with hints and its own exit status. In every
// case the far end sees single 0x00 bytes and nothing else.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/rfc2217/sim_process.h"
#include "tests/support/fake_device_tree.h"

namespace {

using clitest::Ampflash;
using clitest::Lines;
using clitest::ReadFile;
using clitest::TempDir;

// The value of "name:  value" in the probe's report, or "".
std::string Field(const std::string& out, const std::string& name) {
    for (const std::string& line : Lines(out)) {
        if (!line.starts_with(name + ":")) continue;
        // The value starts at the first non-space after "name:". For "verdict:  no answer",
        // name.size() + 1 is 8, and the first non-space is at 10, giving "no answer". A bare
        // "verdict:" gives "".
        const std::size_t at = line.find_first_not_of(' ', name.size() + 1);
        return at == std::string::npos ? "" : line.substr(at);
    }
    // No matching line gives the same "" as an empty value, so callers cannot tell the two apart;
    // the "sent" check in the unopenable-port test relies on this.
    return {};
}

// What the simulator's log says the amplifier took from the host, and
// whether any line event other than rate, DTR and RTS came.
struct FarEnd {
    std::vector<unsigned> taken;
    std::vector<std::string> other_events;
};

FarEnd ReadSimLog(const std::string& path) {
    FarEnd f;
    // Lines starting with '#' are skipped. Of the rest, only host-to-amplifier byte lines and
    // lines mentioning "break" are kept; any other line is ignored.
    for (const std::string& l : Lines(ReadFile(path))) {
        if (l.starts_with("#")) continue;
        double t = 0;
        char cpu[16] = {};
        unsigned byte = 0;
        // All three conversions must succeed: a time, the word host>amp, a CPU word of at most 15
        // characters (the size of cpu) and a hex byte. A line such as "1.5 host>amp x 0x00" adds 0
        // to taken.
        if (std::sscanf(l.c_str(), "%lf host>amp %15s 0x%x", &t, cpu, &byte) == 3) {
            f.taken.push_back(byte);
        } else if (l.find("break") != std::string::npos) {
            f.other_events.push_back(l);
        }
    }
    return f;
}

TEST(Probe, TheSimulatedAmplifierAnswersAndSeesOnlyZeroBytes) {
    for (const bool pty : {false, true}) {
        SCOPED_TRACE(pty ? "pseudo-terminal" : "RFC 2217");
        TempDir dir;
        std::vector<std::string> args = {"--log", dir.File("sim.log")};
        if (pty) args.push_back("--pty");
        else args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        amptest::SimProcess sim(args);
        const std::string port = pty ? sim.pty_path() : "rfc2217:" + sim.url();
        // Readiness is judged per transport: a pseudo-terminal needs a non-empty path, while RFC
        // 2217 needs a non-zero port.
        ASSERT_FALSE(pty ? port.empty() : sim.port() == 0) << sim.line();

        const auto r = Ampflash({"probe", "--port", port});
        EXPECT_EQ(r.exit, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Field(r.out, "verdict").starts_with("the amplifier answers at 57600 bps, round trip ")) << r.out;
        EXPECT_TRUE(Field(r.out, "57600 bps").starts_with("answered 3 of 3, round trip ")) << r.out;
        EXPECT_EQ(Field(r.out, "sent"), "3 bytes, each 0x00; no break, no command");
        if (pty) {
            EXPECT_EQ(Field(r.out, "device"), port + " (pseudo-terminal)");
            EXPECT_EQ(Field(r.out, "latency"), "not applicable (a pseudo-terminal has no UART)");
        }
        // The log is read only after the simulator has been stopped, so no further lines are being
        // written to it.
        EXPECT_EQ(sim.Stop(), 0);
        const FarEnd far = ReadSimLog(dir.File("sim.log"));
        EXPECT_EQ(far.taken, std::vector<unsigned>(3, 0x00));
        // The message, including front(), is built only when the assertion fails, which means the
        // vector is non-empty.
        EXPECT_TRUE(far.other_events.empty()) << far.other_events.front();
    }
}

TEST(Probe, ASilentLineGetsAVerdictHintsAndItsOwnExitStatus) {
    struct Case {
        std::vector<std::string> extra;
        std::size_t bytes;  // 0x00 bytes that reach the far end
        std::string verdict;
        bool rate_hint;
    };
    // With no --rate, the probe tries four rates at 3 bytes each, so 12 bytes are sent. A fixed
    // --rate 19200 sends only 3, and only that case gets the "Try without --rate" hint.
    const Case cases[] = {
        {{}, 12, "no answer at 57600, 38400, 19200 or 9600 bps", false},
        {{"--rate", "19200"}, 3, "no answer at 19200 bps", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        int master = -1, slave = -1;
        char name[256] = {};
        // Whatever the probe writes to the slave queues up on the master, which nobody reads until
        // the end of the case, so the line stays silent.
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        close(slave);  // the probe opens it by name; the master stays, silent

        std::vector<std::string> args = {"probe", "--port", name};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = Ampflash(args);
        // Here 12 is the "no answer" status; the other tests expect 0 for an answer, 2 for a
        // refused console and 10 for a port that cannot be opened.
        EXPECT_EQ(r.exit, 12) << r.out << r.err;
        EXPECT_EQ(Field(r.out, "verdict"), c.verdict) << r.out;
        EXPECT_EQ(Field(r.out, "sent"), std::to_string(c.bytes) + " bytes, each 0x00; no break, no command");
        EXPECT_NE(r.out.find("\nhints:\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("null-modem"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("switched on"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Try without --rate") != std::string::npos, c.rate_hint) << r.out;

        // What the silent end received: the 0x00 bytes, nothing more.
        fcntl(master, F_SETFL, O_NONBLOCK);
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        close(master);
        EXPECT_EQ(got, std::string(c.bytes, '\0'));
    }
}

TEST(Probe, SaysWhatTheDeviceIsAndHowSoonItPassesBytesOn) {
    // Serial devices as the kernel lists them; their nodes lead to the
    // simulated amplifier on a pseudo-terminal.
    struct Case {
        const char* name;
        std::string device;   // in parentheses after the path
        std::string latency;
    };
    // Both devices lead to the simulator's pty. The expected latency text follows from the
    // adapter's latency_timer or the UART's flags, both set below.
    const Case cases[] = {
        {"ttyUSB0", "ftdi_sio, USB 0403:6001 FTDI FT232R USB UART, serial A1B2C3", "latency timer 1 ms"},
        {"ttyS1", "serial", "low latency on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        amptest::SimProcess sim({"--pty"});
        ASSERT_FALSE(sim.pty_path().empty()) << sim.line();
        ampflash::test::FakeDeviceTree tree;
        ampflash::test::FakeUsbAdapter adapter;
        adapter.node_target = sim.pty_path();
        adapter.latency_timer = "1";
        ampflash::test::FakeUart uart("ttyS1", "0x2F8");
        uart.node_target = sim.pty_path();
        uart.flags = "0x2000";
        // Each case adds exactly one of the two fake devices, so the name given to --port resolves
        // to that device only.
        if (std::string(c.name) == "ttyUSB0") tree.Plug(adapter);
        else tree.AddUart(uart);

        // A bare /dev name is passed; the report maps it to "COM1 -> <node>", as the next check
        // expects.
        const auto r = Ampflash({"probe", "--port", c.name});  // a name of /dev
        EXPECT_EQ(r.exit, 0) << r.out << r.err;
        EXPECT_EQ(Field(r.out, "port"), "COM1 -> " + tree.Node(c.name));
        EXPECT_EQ(Field(r.out, "device"), tree.Node(c.name) + " (" + c.device + ")");
        EXPECT_EQ(Field(r.out, "latency"), c.latency);
    }
}

TEST(Probe, TheKernelConsoleIsNotProbedUnasked) {
    ampflash::test::FakeDeviceTree tree;
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    ampflash::test::FakeUart uart("ttyS0");
    uart.node_target = name;
    tree.AddUart(uart);
    // The UART is marked as the active console, so the probe must refuse it with exit 2 before
    // writing anything.
    tree.SetConsoles("ttyS0", "console=ttyS0,115200n8");

    const auto r = Ampflash({"probe", "--port", "ttyS0"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_TRUE(r.err.starts_with("ampflash probe: COM1 -> " + tree.Node("ttyS0") +
                                  " is the active kernel console: the probe's bytes\n"))
        << r.err;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char buf[16];
    // On the non-blocking master, an empty queue makes read return -1. A result of 0 or more would
    // mean the probe wrote to the console.
    EXPECT_EQ(read(master, buf, sizeof buf), -1) << "bytes reached the console";
    close(master);
}

TEST(Probe, APortThatCannotBeOpenedIsNotAnAnswerAndSaysWhy) {
    TempDir dir;
    struct Case {
        std::string port;
        std::string verdict;
    };
    // Each case expects the verdict to end with the system's error text, here for a missing file
    // and for a directory.
    const Case cases[] = {
        {dir.File("no-such-tty"), "the port could not be opened: " + dir.File("no-such-tty") +
                                      ": No such file or directory"},
        {dir.path(), "the port could not be opened: " + dir.path() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const auto r = Ampflash({"probe", "--port", c.port});
        EXPECT_EQ(r.exit, 10) << r.out;
        EXPECT_EQ(Field(r.out, "verdict"), c.verdict);
        EXPECT_NE(Field(r.out, "hint").find("'ampflash ports'"), std::string::npos) << r.out;
        // An empty "sent" field confirms that no bytes were reported sent.
        EXPECT_EQ(Field(r.out, "sent"), "");  // nothing was sent
    }
}

}  // namespace
