// ampflash write against build/ampflash-sim, both as processes: what a
// technician sees (exit status, the box lines on stderr, the steps on stdout
// or the redrawn line on a terminal) and what ends up in the flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/cli/flash_check.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/UpdateFileBuilder.h"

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

TEST_F(WriteCommand, DisplayWrittenWithOneLinePerStep) {
    auto sim = StartSim({});
    // The program puts itself on the offscreen platform when nothing is set.
    const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", Url(*sim), "--only", "display"},
                       {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "CLI test: Firmware update completed !\n");
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 7u) << r.out;
    // First which device the port stands for: --port makes it COM1's.
    EXPECT_EQ(lines[0], "COM1 -> " + Url(*sim));
    EXPECT_EQ(lines[1], "Adjusting baud rate ...");
    EXPECT_EQ(lines[2], "Erasing flash memory ...");
    EXPECT_EQ(lines[3], "Loading flash write program ...");
    EXPECT_EQ(lines[4], "Loading DISPLAY Program ...");
    EXPECT_TRUE(IsTotalTime(lines[5])) << lines[5];
    // The write program takes every byte as data until its watchdog restarts
    // the CPU: the next run may start only after that.
    EXPECT_EQ(lines[6], "Waiting for the amplifier to restart ...");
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
          "DISPLAY: partly written (blocks 3 of 189 acknowledged)", "CONTROL: untouched", "DECODER: untouched",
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
        const auto out = Lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), c.last_step);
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
    EXPECT_NE(draws.front().find("]   0%  0.0/5.9 KiB"), std::string::npos) << draws.front();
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
    EXPECT_TRUE(r.err.starts_with("ampflash write: this file is for the model MQDX318KPZ, which has no DECODER to "
                                  "write\nusage: ampflash write"))
        << r.err;
}

TEST_F(WriteCommand, ARefusedFileEndsBeforeAnyPortIsOpened) {
    WriteFile(dir_.File("bad.BIN"), "PX-K4200LM");
    const auto r = Ampflash({"write", dir_.File("bad.BIN"), "--port", dir_.File("no-tty")});
    EXPECT_EQ(r.exit, 26);
    EXPECT_EQ(r.err, "FILE ERROR: File format error !\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(WriteCommand, NoOptionLeftIsTheWindowsOwnError) {
    // Sections under 32 bytes add no block: START says "Please check OPTION".
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("tiny").Display(Pattern(31, 1)).Save(dir_.File("tiny.BIN")), "");
    const auto r = Ampflash({"write", dir_.File("tiny.BIN"), "--only", "display", "--port", dir_.File("no-tty")});
    EXPECT_EQ(r.exit, 27);
    EXPECT_EQ(r.err, "NO UPDATE OPTION: Please check \"OPTION\" !\n");
}

}  // namespace
