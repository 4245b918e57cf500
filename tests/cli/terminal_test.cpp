// ampflash write on a real terminal: tmux runs it on a pseudo-terminal of its
// own, and its screen is read with capture-pane while the run goes on. What
// is checked is what a technician sees: one line per step, the step that runs
// redrawn in place without wrapping or leftovers, its figures standing still.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::Lines;
using clitest::TempDir;

constexpr int kColumns = 100;
constexpr int kRows = 16;

// A tmux server of our own (its socket in a temporary directory), one window
// of kColumns x kRows running `command`; killed with the object.
class Tmux {
public:
    Tmux(const TempDir& dir, const std::string& command) : socket_(dir.File("tmux.sock")) {
        clitest::ShellOutput(Base() + " new-session -d -x " + std::to_string(kColumns) + " -y " + std::to_string(kRows) + " " +
                clitest::ShellQuote(command) + " 2>&1");
    }
    ~Tmux() { clitest::ShellOutput(Base() + " kill-server 2>/dev/null"); }
    std::string Screen() const { return clitest::ShellOutput(Base() + " capture-pane -p 2>/dev/null"); }
    void Keys(const std::string& keys) const { clitest::ShellOutput(Base() + " send-keys " + keys + " 2>/dev/null"); }

private:
    std::string Base() const { return "tmux -S " + clitest::ShellQuote(socket_) + " -f /dev/null"; }
    std::string socket_;
};

// The column where `what` starts in `line`, or npos.
std::size_t Column(const std::string& line, const std::string& what) { return line.find(what); }

TEST(WriteOnATerminal, TheRunningStepIsOneFixedWidthLineAndEachFinishedStepStays) {
    TempDir dir;
    updatefile::Bytes display(6000);
    for (std::size_t i = 0; i < display.size(); ++i) display[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("tmux").Display(display).Save(dir.File("u.BIN")), "");
    amptest::SimProcess sim({"--listen", "127.0.0.1:0", "--time", "erase=100"});
    ASSERT_NE(sim.port(), 0) << sim.line();

    // At 9600 bps the section takes over 6 s: time to look at it a few times.
    const std::string command = "env QT_QPA_PLATFORM=offscreen " + clitest::ShellQuote(clitest::Program("ampflash")) + " write " +
                                clitest::ShellQuote(dir.File("u.BIN")) + " --rate 9600 --port rfc2217:" + sim.url() +
                                "; echo EXIT=$?; sleep 60";
    Tmux tmux(dir, command);

    std::vector<std::string> transfer_lines;  // the running step's line, while figures show
    std::string screen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        screen = tmux.Screen();
        if (screen.find("EXIT=") != std::string::npos) break;
        for (const std::string& l : Lines(screen))
            if (l.starts_with("Loading DISPLAY Program ...  [") && l.find(" KiB/s ") != std::string::npos)
                transfer_lines.push_back(l);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ASSERT_NE(screen.find("EXIT=0"), std::string::npos) << screen;

    // While the data goes out: the bar, percent, bytes, speed and time left,
    // each at the same column in every look.
    ASSERT_GE(transfer_lines.size(), 3u) << screen;
    const std::string& first = transfer_lines.front();
    for (const std::string& l : transfer_lines) {
        SCOPED_TRACE(l);
        EXPECT_LT(l.size(), static_cast<std::size_t>(kColumns));  // never wraps
        int pct = -1;
        double done = -1, size = -1, rate = -1;
        int min = -1, sec = -1;
        const std::size_t bar_end = l.find("] ");
        ASSERT_NE(bar_end, std::string::npos);
        ASSERT_EQ(std::sscanf(l.c_str() + bar_end + 1, " %d%% %lf/%lf KiB %lf KiB/s %d:%d left", &pct, &done, &size,
                              &rate, &min, &sec),
                  6);
        EXPECT_GE(pct, 0);
        EXPECT_LE(pct, 100);
        EXPECT_DOUBLE_EQ(size, 5.9);
        EXPECT_GT(rate, 0.3);  // 9600 bps carry at most 0.94 KiB/s
        EXPECT_LT(rate, 1.0);
        EXPECT_EQ(Column(l, "%"), Column(first, "%"));
        EXPECT_EQ(Column(l, "KiB/s"), Column(first, "KiB/s"));
        EXPECT_EQ(Column(l, " left"), Column(first, " left"));
    }

    // At the end: one line per step, the transfer summed up, nothing left
    // over from the lines drawn in place.
    const auto lines = Lines(screen);
    ASSERT_GE(lines.size(), 9u) << screen;
    EXPECT_EQ(lines[0], "COM1 -> rfc2217:" + sim.url());
    EXPECT_EQ(lines[1], "Adjusting baud rate ...");
    EXPECT_EQ(lines[2], "Erasing flash memory ...");
    EXPECT_EQ(lines[3], "Loading flash write program ...");
    EXPECT_TRUE(lines[4].starts_with("Loading DISPLAY Program ...  5.9 KiB in ") && lines[4].ends_with(" KiB/s"))
        << lines[4];
    EXPECT_TRUE(lines[5].starts_with("Total time = ")) << lines[5];
    EXPECT_EQ(lines[6], "tmux: Firmware update completed !");
    EXPECT_EQ(lines[7], "Waiting for the amplifier to restart ...");
    EXPECT_EQ(lines[8], "EXIT=0");
}

TEST(WriteOnATerminal, AStoppedTerminalDoesNotStopTheRun) {
    // Ctrl-S stops a terminal's output: a program that writes to it waits.
    // If the run waited with it, the write program in the amplifier would
    // restart after 1.7 s without a byte and leave the flash half written.
    TempDir dir;
    updatefile::Bytes display(6000);
    for (std::size_t i = 0; i < display.size(); ++i) display[i] = static_cast<std::uint8_t>(i * 13 + 5);
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("xoff").Display(display).Save(dir.File("u.BIN")), "");
    amptest::SimProcess sim({"--listen", "127.0.0.1:0", "--time", "erase=100", "--dump", dir.File("flash")});
    ASSERT_NE(sim.port(), 0) << sim.line();
    const std::string command = "env QT_QPA_PLATFORM=offscreen " + clitest::ShellQuote(clitest::Program("ampflash")) + " write " +
                                clitest::ShellQuote(dir.File("u.BIN")) + " --rate 9600 --port rfc2217:" + sim.url() +
                                "; echo EXIT=$?; sleep 60";
    Tmux tmux(dir, command);

    auto wait_for = [&](const std::string& text, int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (tmux.Screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    ASSERT_TRUE(wait_for("Loading DISPLAY Program ...  [", 30)) << tmux.Screen();
    tmux.Keys("C-s");
    // The section takes about 7 s at 9600 bps; its end (the write program's
    // watchdog restarting the CPU) makes the simulator dump the flash.
    const std::string dump = dir.File("flash/display.bin");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (access(dump.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string flash = clitest::ReadFile(dump);
    ASSERT_EQ(flash.size(), 256u * 1024);
    std::string want(display.begin(), display.end());
    want.resize(flash.size(), '\xFF');
    const auto diff = std::mismatch(flash.begin(), flash.end(), want.begin());
    EXPECT_EQ(diff.first - flash.begin(), static_cast<long>(flash.size())) << "first difference in the flash";

    tmux.Keys("C-q");
    EXPECT_TRUE(wait_for("EXIT=0", 30)) << tmux.Screen();
}

// Ctrl-C in the blocks, and again in the wait for the restart: the first
// stops the run between two blocks, and what each program holds is printed
// at once; the second only cuts the wait. The exit status is the stop's.
TEST(WriteOnATerminal, ASecondCtrlCInTheWaitCutsOnlyTheWait) {
    TempDir dir;
    updatefile::Bytes display(6000);
    for (std::size_t i = 0; i < display.size(); ++i) display[i] = static_cast<std::uint8_t>(i * 11 + 3);
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("twice").Display(display).Save(dir.File("u.BIN")), "");
    amptest::SimProcess sim({"--listen", "127.0.0.1:0", "--time", "erase=100"});
    ASSERT_NE(sim.port(), 0) << sim.line();
    const std::string command = "env QT_QPA_PLATFORM=offscreen " + clitest::ShellQuote(clitest::Program("ampflash")) +
                                " write " + clitest::ShellQuote(dir.File("u.BIN")) + " --rate 9600 --port rfc2217:" +
                                sim.url() + "; echo EXIT=$?; sleep 60";
    Tmux tmux(dir, command);
    auto wait_for = [&](const std::string& text, int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (tmux.Screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(wait_for("Loading DISPLAY Program ...  [", 30)) << tmux.Screen();
    tmux.Keys("C-c");
    ASSERT_TRUE(wait_for("Waiting for the amplifier to restart ...", 30)) << tmux.Screen();
    tmux.Keys("C-c");
    ASSERT_TRUE(wait_for("EXIT=", 30)) << tmux.Screen();
    const std::string screen = tmux.Screen();
    EXPECT_NE(screen.find("EXIT=130"), std::string::npos) << screen;
    EXPECT_NE(screen.find("DISPLAY: partly written (blocks "), std::string::npos) << screen;
    EXPECT_NE(screen.find("ampflash write: SIGINT: not waiting for the amplifier to restart"), std::string::npos)
        << screen;
    EXPECT_EQ(screen.find("is not known"), std::string::npos) << screen;
}

}  // namespace
