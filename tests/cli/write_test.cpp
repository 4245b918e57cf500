// ampflash write against build/ampflash-sim, both as processes: what a
// technician sees (exit status, the box lines on stderr, the steps on stdout
// or the redrawn line on a terminal) and what ends up in the flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/run/restart_note.h"
#include "tests/cli/cli_process.h"
#include "tests/cli/flash_check.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::ExpectFlashHolds;
using clitest::Lines;
using clitest::ReadFile;
using clitest::Ampflash;
using clitest::AmpflashOnTerminal;
using clitest::TempDir;
using clitest::WriteFile;

constexpr std::size_t kDisplaySize = 6000;  // 187.5 blocks: the last one padded

updatefile::Bytes Pattern(std::size_t n, unsigned seed) {
    updatefile::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 167 + seed + (i >> 8) * 29) & 0xFF);
    return b;
}

class WriteCommand : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = Pattern(kDisplaySize, 7);
        const auto r = updatefile::UpdateFileBuilder()
                           .Title("CLI test")
                           .Display(display_)
                           .Control(Pattern(100, 8))
                           .Decoder(Pattern(100, 9))
                           .Save(dir_.File("u.BIN"));
        ASSERT_EQ(r, "");
    }

    // The simulator, its erases shortened; `faults` as ampflash-sim takes them.
    std::unique_ptr<amptest::SimProcess> StartSim(const std::vector<std::string>& faults) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--dump", dir_.File("flash"), "--time",
                                         "erase=100"};
        for (const auto& f : faults) args.insert(args.end(), {"--fault", f});
        auto sim = std::make_unique<amptest::SimProcess>(args);
        EXPECT_NE(sim->port(), 0) << sim->line();
        return sim;
    }
    static std::string Url(const amptest::SimProcess& sim) { return "rfc2217:" + sim.url(); }

    TempDir dir_;
    updatefile::Bytes display_;
};

// "Total time = 0min 05sec 211ms", in the window's own format.
bool IsTotalTime(const std::string& line) {
    long min = -1, sec = -1, ms = -1;
    if (std::sscanf(line.c_str(), "Total time = %ldmin %ldsec %ldms", &min, &sec, &ms) != 3) return false;
    char again[64];
    std::snprintf(again, sizeof again, "Total time = %ldmin %02ldsec %03ldms", min, sec, ms);
    return line == again && sec < 60 && ms < 1000;
}

// `text` cut at every `sep` (which starts each piece but the first).
std::vector<std::string> SplitAt(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

void ExpectNoControlCharacters(const std::string& out) {
    for (char c : out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << "byte " << int(c);
}

// "Loading DISPLAY Program ...   40%  2.3/5.9 KiB    3.2 KiB/s    0:02 left":
// the percent, or -1 for another line.
int PercentOf(const std::string& line, const std::string& status) {
    if (!line.starts_with(status + "  ")) return -1;
    int pct = -1;
    double done = 0, size = 0;
    if (std::sscanf(line.c_str() + status.size(), " %d%% %lf/%lf KiB", &pct, &done, &size) != 3) return -1;
    return pct;
}

TEST_F(WriteCommand, ToAPipeAStepLineAndALineAtEveryTenthOfTheSection) {
    auto sim = StartSim({});
    // The program puts itself on the offscreen platform when nothing is set.
    const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", Url(*sim), "--only", "display"},
                       {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "CLI test: Firmware update completed !\n");
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 17u) << r.out;
    // First which device the port stands for: --port makes it COM1's.
    EXPECT_EQ(lines[0], "COM1 -> " + Url(*sim));
    EXPECT_EQ(lines[1], "Adjusting baud rate ...");
    EXPECT_EQ(lines[2], "Erasing flash memory ...");
    EXPECT_EQ(lines[3], "Loading flash write program ...");
    EXPECT_EQ(lines[4], "Loading DISPLAY Program ...");
    // One line in each tenth of the section, in order, the last at 100 %.
    for (int tenth = 1; tenth <= 10; ++tenth) {
        const std::string& line = lines[4 + static_cast<std::size_t>(tenth)];
        const int pct = PercentOf(line, "Loading DISPLAY Program ...");
        EXPECT_GE(pct, tenth * 10) << line;
        EXPECT_LT(pct, tenth == 10 ? 101 : tenth * 10 + 10) << line;
        EXPECT_NE(line.find("/5.9 KiB"), std::string::npos) << line;
    }
    EXPECT_TRUE(lines[14].ends_with(" 0:00 left")) << lines[14];
    EXPECT_TRUE(IsTotalTime(lines[15])) << lines[15];
    // The write program takes every byte as data until its watchdog restarts
    // the CPU: the next run may start only after that.
    EXPECT_EQ(lines[16], "Waiting for the amplifier to restart ...");
    ExpectNoControlCharacters(r.out);

    // The simulator dumps its flash on the way out: the section, then erased.
    EXPECT_EQ(sim->Stop(), 0);
    ExpectFlashHolds(ReadFile(dir_.File("flash/display.bin")), display_);
}

TEST_F(WriteCommand, FailuresExitWithTheReportedCode) {
    struct Case {
        const char* fault;      // for ampflash-sim; none: the port does not exist
        const char* com;        // --port COMn with AMPFLASH_COMn set to the simulator; none: its URL
        std::vector<std::string> err;  // the lines on stderr: the boxes, then where the run ended
        int exit;
        const char* last_step;  // the last line on stdout
    };
    // Every program is chosen (the default): what each was left with, last.
    const std::string include_all = "A new run must include DISPLAY, CONTROL and DECODER (--only display,control,decoder).";
    const Case cases[] = {
        {"wrong:display:checksum:3", nullptr,
         {"VERIFY ERROR: Reply data check sum error !",
          "Stopped by the failure in DISPLAY at block 4 of 189 (send-program).",
          "DISPLAY: partly written (blocks 3 of 189 acknowledged, the 4th sent, not confirmed)", "CONTROL: untouched",
          "DECODER: untouched",
          include_all},
         22, "Waiting for the amplifier to restart ..."},
        {"fail:display", "COM3",
         {"Flash Memory error: Flash memory erase error !", "Stopped by the failure in DISPLAY at erase-flash.",
          "DISPLAY: erased (nothing written)", "CONTROL: untouched", "DECODER: untouched", include_all},
         13, "Erasing flash memory ..."},
        {"silent:display:bitrate:*", nullptr,
         {"Communication error: Check COM-PORT Connection !", "Stopped by the failure in DISPLAY at adjust-baud-rate.",
          "DISPLAY: untouched", "CONTROL: untouched", "DECODER: untouched", include_all},
         12, "Adjusting baud rate ..."},
        {nullptr, nullptr,
         {"RS232-C ERROR !: Can Not Open Com Port", "  " + dir_.File("no-such-tty") + ": No such file or directory",
          "  hint: 'ampflash ports' lists the serial ports of this machine",
          "Communication error: Can not open RS232-C port !",
          "Stopped by the failure in DISPLAY at adjust-baud-rate.", "DISPLAY: untouched", "CONTROL: untouched",
          "DECODER: untouched", include_all},
         10, "Adjusting baud rate ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "no port");
        std::unique_ptr<amptest::SimProcess> sim;
        if (c.fault) sim = StartSim({c.fault});
        std::string port = sim ? Url(*sim) : dir_.File("no-such-tty");
        std::vector<std::string> env;
        if (c.com) {
            env.push_back("AMPFLASH_" + std::string(c.com) + "=" + port);
            port = c.com;
        }
        const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", port, "--rate", "19200"}, env);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        const auto err = Lines(r.err);
        ASSERT_EQ(err.size(), c.err.size()) << r.err;
        for (std::size_t i = 0; i < err.size(); ++i) EXPECT_EQ(err[i], c.err[i]);
        // The last line is the failing step's (its own, or a sign of life
        // during a long wait).
        const auto out = Lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_TRUE(out.back() == c.last_step || out.back().starts_with(std::string(c.last_step) + "  ")) << out.back();
        ExpectNoControlCharacters(r.out);
    }
}

TEST_F(WriteCommand, OnATerminalTheStepIsRedrawnInPlace) {
    auto sim = StartSim({});
    const auto r = AmpflashOnTerminal({"write", dir_.File("u.BIN"), "--port", Url(*sim), "--only", "display"},
                                 {"TERM=xterm"});
    EXPECT_EQ(r.exit, 0) << r.out;
    // Each drawing starts at the line's start ("\r") and clears what is left
    // of the line after it ("ESC [K").
    const std::vector<std::string> parts = SplitAt(r.out, '\r');
    const std::string clear = "\x1b[K";
    std::vector<std::string> draws;
    for (const std::string& p : parts) {
        if (p.starts_with("Loading DISPLAY Program ...  [") && p.ends_with(clear))
            draws.push_back(p.substr(0, p.size() - clear.size()));
    }
    ASSERT_GE(draws.size(), 3u) << r.out;
    EXPECT_NE(draws.front().find("]    0%  0.0/5.9 KiB"), std::string::npos) << draws.front();
    // Once some data has gone, the speed and the time left show.
    EXPECT_TRUE(std::any_of(draws.begin(), draws.end(), [](const std::string& d) {
        const std::size_t at = d.find(" KiB/s  ");
        return at != std::string::npos && d.ends_with(" left") && d.find("/5.9 KiB  ") < at;
    })) << r.out;
    // A finished step keeps its line, with what it achieved.
    const auto summary = std::find_if(parts.begin(), parts.end(), [&](const std::string& p) {
        return p.starts_with("Loading DISPLAY Program ...  5.9 KiB in ") && p.ends_with(" KiB/s" + clear);
    });
    ASSERT_NE(summary, parts.end()) << r.out;
    EXPECT_EQ(summary[1], "\n");
    // The last step's line ends before the completion box's line (the
    // terminal turns each "\n" into "\r\n"); then the wait for the
    // amplifier to restart.
    ASSERT_GE(parts.size(), 4u);
    const std::string& total = parts[parts.size() - 4];
    EXPECT_TRUE(total.ends_with(clear) && IsTotalTime(total.substr(0, total.size() - clear.size()))) << total;
    EXPECT_EQ(parts[parts.size() - 3], "\nCLI test: Firmware update completed !");
    EXPECT_EQ(parts[parts.size() - 2], "\nWaiting for the amplifier to restart ...");
    EXPECT_EQ(parts.back(), "\n");
    // No drawing is wider than the terminal (100 columns): a wrapped line
    // could not be redrawn in place.
    std::size_t from = 0;
    while (from < r.out.size()) {
        std::size_t to = r.out.find_first_of("\r\n", from);
        if (to == std::string::npos) to = r.out.size();
        std::string part = r.out.substr(from, to - from);
        if (part.ends_with("\x1b[K")) part.resize(part.size() - 3);
        const auto cells = std::count_if(part.begin(), part.end(), [](char c) { return (c & 0xC0) != 0x80; });
        EXPECT_LT(cells, 100) << part;
        from = to + 1;
    }
}

TEST_F(WriteCommand, QuietSaysOnlyWhatWentWrongAndVerboseSaysWhatHappenedOnTheLine) {
    {
        SCOPED_TRACE("quiet, completed");
        auto sim = StartSim({});
        const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", Url(*sim), "--only", "display", "-q"});
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(sim->Stop(), 0);
        ExpectFlashHolds(ReadFile(dir_.File("flash/display.bin")), display_);
    }
    {
        SCOPED_TRACE("quiet, failed");
        auto sim = StartSim({"wrong:display:checksum:3"});
        const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", Url(*sim), "--quiet"});
        EXPECT_EQ(r.exit, 22);
        EXPECT_EQ(r.out, "");
        // The box, and what the failure left in each target.
        const auto err = Lines(r.err);
        ASSERT_EQ(err.size(), 6u) << r.err;
        EXPECT_EQ(err[0], "VERIFY ERROR: Reply data check sum error !");
        EXPECT_EQ(err[1], "Stopped by the failure in DISPLAY at block 4 of 189 (send-program).");
    }
    {
        SCOPED_TRACE("verbose, failed");
        auto sim = StartSim({"wrong:display:checksum:3"});
        const std::string url = Url(*sim);
        const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", url, "--rate", "38400", "--verbose"});
        EXPECT_EQ(r.exit, 22);
        EXPECT_TRUE(r.err.starts_with("VERIFY ERROR: Reply data check sum error !\nStopped by the failure")) << r.err;
        // The port's line first and the wait for the amplifier last; between
        // them every line "[SECONDS] text", the seconds never going back.
        const auto out = Lines(r.out);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out.front(), "COM1 -> " + url);
        EXPECT_EQ(out.back(), "Waiting for the amplifier to restart ...");
        std::vector<std::string> texts;
        double previous = -1;
        for (const std::string& line : std::vector<std::string>(out.begin() + 1, out.end() - 1)) {
            double t = -1;
            int n = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "[%lf]%n", &t, &n), 1) << line;
            EXPECT_GE(t, previous) << line;
            previous = t;
            texts.push_back(line.substr(static_cast<std::size_t>(n) + 1));
        }
        const std::vector<std::string> want = {
            "writing DISPLAY (6000 bytes), CONTROL (100 bytes), DECODER (100 bytes) at 38400 bps through COM1 (" +
                url + ")",
            "Adjusting baud rate ...",
            "  open " + url,
            "  line 19200 8N1",  // the boot ROM's rate
            "  break on",
            "  break off",
            "  break on",
            "  break off",
            "Erasing flash memory ...",
            "Loading flash write program ...",
            "Loading DISPLAY Program ...",
            "  close",
            "  open " + url,
            "  line 38400 8N1",
            "  close",
        };
        EXPECT_EQ(texts, want);
    }
    const auto both = Ampflash({"write", dir_.File("u.BIN"), "-q", "-v"});
    EXPECT_EQ(both.exit, 2);
    EXPECT_TRUE(both.err.starts_with("ampflash write: --quiet, --verbose and --json exclude each other\n")) << both.err;
}

// The bytes of trace lines marked `direction` ('>' or '<'), continuation
// lines included, in order.
std::vector<std::uint8_t> TraceBytes(const std::vector<std::string>& lines, char direction) {
    std::vector<std::uint8_t> bytes;
    for (const std::string& line : lines) {
        double t = 0;
        char dir = 0, mark = 0;
        int n = 0;
        if (std::sscanf(line.c_str(), "%lf %c%c%n", &t, &dir, &mark, &n) != 3 || dir != direction) continue;
        if (mark != ' ' && mark != '+') continue;
        for (std::size_t at = static_cast<std::size_t>(n); at + 2 < line.size() + 1; at += 3)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(at + 1, 2), nullptr, 16)));
    }
    return bytes;
}

std::string Hex(const std::uint8_t* data, std::size_t n) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, " %02X", data[i]);
        s += buf;
    }
    return s;
}

TEST_F(WriteCommand, TheTraceHoldsEveryByteOnTheLineAndTheSimulatorLogsItsSide) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--time", "erase=100", "--log", dir_.File("sim.log")};
    auto sim = std::make_unique<amptest::SimProcess>(args);
    ASSERT_NE(sim->port(), 0) << sim->line();
    const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", Url(*sim), "--only", "display", "--trace",
                             dir_.File("trace.txt")});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(sim->Stop(), 0);
    const auto trace = Lines(ReadFile(dir_.File("trace.txt")));
    ASSERT_GT(trace.size(), 200u);

    // The first block of the section, and the checksum reply right after it.
    const std::string block = Hex(display_.data(), 32);
    std::uint8_t sum = 0;
    for (int i = 0; i < 32; ++i) sum = static_cast<std::uint8_t>(sum + display_[static_cast<std::size_t>(i)]);
    const auto sent =
        std::find_if(trace.begin(), trace.end(), [&](const std::string& l) { return l.ends_with("> " + block); });
    ASSERT_NE(sent, trace.end()) << "no line with" << block;
    ASSERT_NE(sent + 1, trace.end());
    char reply[8];
    std::snprintf(reply, sizeof reply, "<  %02X", static_cast<std::uint8_t>(-sum));
    EXPECT_TRUE(sent[1].ends_with(reply)) << sent[1];

    // The line events, in their order, with times that never go back.
    std::vector<std::string> events;
    double previous = 0;
    for (const std::string& l : trace) {
        if (l.starts_with("#")) continue;
        double t = -1;
        char what[16] = {};
        int n = 0;
        ASSERT_EQ(std::sscanf(l.c_str(), "%lf %15s%n", &t, what, &n), 2) << l;
        EXPECT_GE(t, previous) << l;
        previous = t;
        const std::string w = what;
        if (w == "open" || w == "line" || w == "break" || w == "close")
            events.push_back(l.substr(l.find(w, l.find(' '))));
    }
    const std::string url = Url(*sim);
    const std::vector<std::string> want = {
        "open   " + url, "line   19200 8N1", "break  on", "break  off",       "break  on",
        "break  off",    "close",            "open   " + url, "line   57600 8N1", "close",
    };
    EXPECT_EQ(events, want);

    // Every byte the tool sent is a byte the amplifier took, in the same order.
    std::vector<std::uint8_t> taken;
    for (const std::string& l : Lines(ReadFile(dir_.File("sim.log")))) {
        double t = 0;
        char cpu[16] = {};
        unsigned byte = 0;
        if (std::sscanf(l.c_str(), "%lf host>amp %15s 0x%x", &t, cpu, &byte) == 3)
            taken.push_back(static_cast<std::uint8_t>(byte));
    }
    const std::vector<std::uint8_t> to_line = TraceBytes(trace, '>');
    EXPECT_GT(to_line.size(), display_.size());
    EXPECT_TRUE(to_line == taken) << to_line.size() << " bytes in the trace, " << taken.size() << " in the log";
}

// A trace answers what went wrong: a wrong answer to a block with the byte
// that was expected; the probe's verdict last. One that cannot be written is
// said at once, and the command does not end with 0.
TEST_F(WriteCommand, ATraceSaysWhatWentWrongOrThatItWasLost) {
    {
        SCOPED_TRACE("checksum");
        auto sim = StartSim({"wrong:display:checksum:3"});
        const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", Url(*sim), "--only", "display", "--trace",
                                 dir_.File("t1.txt"), "-q"});
        EXPECT_EQ(r.exit, 22);
        std::uint8_t sum = 0;
        for (std::size_t i = 96; i < 128; ++i) sum = static_cast<std::uint8_t>(sum + display_[i]);
        char expected[64];
        std::snprintf(expected, sizeof expected, "block 4): expected %02X, received ", static_cast<std::uint8_t>(-sum));
        const std::string trace = ReadFile(dir_.File("t1.txt"));
        const std::size_t at = trace.find("# failure 12: Reply data check sum error ! (DISPLAY, step send-program, ");
        ASSERT_NE(at, std::string::npos) << trace.substr(trace.size() > 2000 ? trace.size() - 2000 : 0);
        const std::string line = trace.substr(at, trace.find('\n', at) - at);
        EXPECT_NE(line.find(expected), std::string::npos) << line;
        EXPECT_NE(line.substr(line.size() - 2), std::string(expected).substr(19, 2)) << line;
    }
    {
        SCOPED_TRACE("probe");
        auto sim = StartSim({});
        const auto r = Ampflash({"probe", "--port", Url(*sim), "--rate", "57600", "--trace", dir_.File("t2.txt")});
        EXPECT_EQ(r.exit, 0) << r.err;
        const auto lines = Lines(ReadFile(dir_.File("t2.txt")));
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("# verdict: the amplifier answers at 57600 bps, round trip "))
            << lines.back();
    }
    {
        SCOPED_TRACE("/dev/full");
        auto sim = StartSim({});
        const auto r =
            Ampflash({"write", dir_.File("u.BIN"), "--port", Url(*sim), "--only", "display", "--trace", "/dev/full"});
        EXPECT_EQ(r.exit, 1) << r.err;
        const auto err = Lines(r.err);
        ASSERT_GE(err.size(), 2u) << r.err;
        EXPECT_EQ(err.front(), "ampflash write: the trace /dev/full cannot be written: No space left on device; the "
                               "run goes on without it");
        EXPECT_EQ(err.back(), "ampflash write: the trace /dev/full is incomplete (No space left on device)");
        EXPECT_NE((r.out + r.err).find("Firmware update completed !"), std::string::npos) << r.out;
        EXPECT_EQ(sim->Stop(), 0);
        ExpectFlashHolds(ReadFile(dir_.File("flash/display.bin")), display_);
    }
}

// A run with --no-wait leaves a note for its port until the amplifier has
// surely restarted; other ports and older notes say nothing.
TEST(RestartNote, SaysHowLongTheAmplifierMayStillTakeData) {
    using std::chrono::seconds;
    const cli::WallTime now = std::chrono::system_clock::now();
    cli::LeaveRestartNote("rfc2217://127.0.0.1:4001", now + seconds(2));
    cli::LeaveRestartNote("/dev/pts/7", now - seconds(1));
    EXPECT_EQ(cli::RestartNoteOverlap("rfc2217://127.0.0.1:4001", now), std::chrono::microseconds(seconds(2)));
    EXPECT_EQ(cli::RestartNoteOverlap("rfc2217://127.0.0.1:4001", now + seconds(3)).count(), 0);
    EXPECT_EQ(cli::RestartNoteOverlap("/dev/pts/7", now).count(), 0);
    EXPECT_EQ(cli::RestartNoteOverlap("rfc2217://127.0.0.1:4002", now).count(), 0);
    // The note that had run out is gone from the file.
    EXPECT_EQ(ReadFile(cli::RestartNotesFile()).find("/dev/pts/7"), std::string::npos);
}

// CONTROL with --no-wait, then CONTROL again at once in a new process: the
// write program of the first still takes the probes as data, and the
// second run's failure says so.
TEST_F(WriteCommand, ARunRightAfterANoWaitRunSaysWhyItGotNoAnswer) {
    auto sim = StartSim({});
    const auto first = Ampflash({"write", dir_.File("u.BIN"), "--port", Url(*sim), "--only", "control", "--no-wait", "-q"});
    EXPECT_EQ(first.exit, 0) << first.err;
    const auto second = Ampflash({"write", dir_.File("u.BIN"), "--port", Url(*sim), "--only", "control", "-q"});
    EXPECT_EQ(second.exit, 12) << second.err;
    EXPECT_NE(second.err.find("had surely restarted after a run with --no-wait: it may still have run its write "
                              "program"),
              std::string::npos)
        << second.err;
}

TEST_F(WriteCommand, AReaderThatGoesAwayDoesNotStopTheRun) {
    // `ampflash write ... | head -c 0`: the first progress line meets a
    // closed pipe. The run must go on to the end and write the whole section.
    auto sim = StartSim({});
    // fd 3 carries the exit status past the pipe whose reader quits at once.
    const std::string command = "exec 3>&1; { '" + clitest::Program("ampflash") + "' write '" + dir_.File("u.BIN") +
                                "' --only display --port " + Url(*sim) +
                                " 2>/dev/null; echo $? >&3; } | (exec 0<&-; exit 0)";
    FILE* shell = popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char status[16] = {};
    ASSERT_NE(fgets(status, sizeof status, shell), nullptr);
    pclose(shell);
    EXPECT_STREQ(status, "0\n");
    EXPECT_EQ(sim->Stop(), 0);
    ExpectFlashHolds(ReadFile(dir_.File("flash/display.bin")), display_);
}

TEST_F(WriteCommand, OptionsTheFileTypeDoesNotOfferAreAUsageError) {
    ASSERT_EQ(updatefile::UpdateFileBuilder().ForFileType(2).Title("t2").Display(Pattern(64, 1)).Save(dir_.File("t2.BIN")),
              "");
    // Nothing is opened: the port does not even exist.
    const auto r = Ampflash({"write", dir_.File("t2.BIN"), "--only", "display,decoder", "--port", dir_.File("no-tty")});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("ampflash write: this file is for the model MQDX318KPZ, which has no DECODER to "
                                  "write\nsee 'ampflash write --help'\n"))
        << r.err;
}

TEST_F(WriteCommand, ARefusedFileEndsBeforeAnyPortIsOpened) {
    WriteFile(dir_.File("bad.BIN"), "PX-K4200LM");
    const auto r = Ampflash({"write", dir_.File("bad.BIN"), "--port", dir_.File("no-tty")});
    EXPECT_EQ(r.exit, 26);
    EXPECT_EQ(r.err, "FILE ERROR: File format error !\n  " + dir_.File("bad.BIN") +
                         ": the file is 10 bytes, shorter than the 12-byte model identifier it begins with\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(WriteCommand, SectionsThatCannotBeWrittenAreRefusedBeforeThePortOpens) {
    // The port does not exist: opening it would end with exit 10.
    struct Case {
        const char* name;
        updatefile::UpdateFileBuilder file;
        std::vector<std::string> only;  // --only and its value, or nothing
        std::string err;                // the first line on stderr
    };
    const Case cases[] = {
        {"named and empty", updatefile::UpdateFileBuilder().Title("d").Display(Pattern(6000, 1)),
         {"--only", "display,control"},
         "ampflash write: the CONTROL section of this file is empty (0 bytes): nothing to write"},
        {"named and short", updatefile::UpdateFileBuilder().Title("d").Display(Pattern(31, 1)).Control(Pattern(64, 2)),
         {"--only", "display"},
         "ampflash write: the DISPLAY section of this file is 31 bytes, less than one 32-byte block: too short to "
         "write"},
        {"nothing by default", updatefile::UpdateFileBuilder().Title("d").Display(Pattern(10, 1)).Control(Pattern(1, 2)),
         {},
         "ampflash write: nothing to write: no section of this file holds a 32-byte block (DISPLAY 10 bytes, CONTROL "
         "1 byte, DECODER 0 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.file.Save(dir_.File("s.BIN")), "");
        std::vector<std::string> args = {"write", dir_.File("s.BIN"), "--port", dir_.File("no-tty")};
        args.insert(args.end(), c.only.begin(), c.only.end());
        const auto r = Ampflash(args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(Lines(r.err).empty());
        EXPECT_EQ(Lines(r.err)[0], c.err);
    }
}

TEST_F(WriteCommand, ByDefaultTheSectionsThatHoldABlockAreWritten) {
    // What `pack` makes of a DISPLAY program alone, with a CONTROL of a few
    // bytes: the window would choose all three and refuse the empty DECODER.
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("d only").Display(display_).Control(Pattern(10, 3)).Save(
                  dir_.File("d.BIN")),
              "");
    auto sim = StartSim({});
    const auto r = Ampflash({"write", dir_.File("d.BIN"), "--port", Url(*sim)});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err,
              "ampflash write: leaving out the CONTROL section: 10 bytes, less than one 32-byte block\n"
              "d only: Firmware update completed !\n");
    EXPECT_EQ(r.out.find("CONTROL"), std::string::npos) << r.out;
    EXPECT_EQ(sim->Stop(), 0);
    ExpectFlashHolds(ReadFile(dir_.File("flash/display.bin")), display_);
}

}  // namespace
