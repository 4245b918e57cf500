// What every program answers before it does any work (--help, --version, a
// stray argument), and the command line on a machine without a display.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::Lines;
using clitest::RunProgram;
using clitest::TempDir;

// An X display nobody serves: the programs must not need one.
constexpr char kNoDisplay[] = ":1999";
const std::vector<std::string> kNoDisplayEnv = {std::string("DISPLAY=") + kNoDisplay, "QT_QPA_PLATFORM=xcb",
                                                "WAYLAND_DISPLAY"};

bool DisplayIsServed() { return access("/tmp/.X11-unix/X1999", F_OK) == 0; }

TEST(FrontDoor, HelpAndVersionOnStandardOutputWithoutADisplay) {
    if (DisplayIsServed()) GTEST_SKIP() << "an X server runs on " << kNoDisplay;
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string out_starts;
    };
    const std::string version = AMPFLASH_VERSION;  // the project version
    const Case cases[] = {
        {"ampflash", {"--version"}, "ampflash " + version + "\n"},
        {"ampflash-gui", {"--version"}, "ampflash-gui " + version + "\n"},
        {"ampflash-sim", {"--version"}, "ampflash-sim " + version + "\n"},
        {"ampflash", {"--help"}, "usage: ampflash COMMAND"},
        {"ampflash-gui", {"--help"}, "usage: ampflash-gui [--help | --version]\n"},
        {"ampflash-gui", {"-h"}, "usage: ampflash-gui [--help | --version]\n"},
        {"ampflash-sim", {"--help"}, "usage: ampflash-sim --listen HOST:PORT | --pty"},
        {"ampflash-sim", {"--listen", "127.0.0.1:0", "--help"}, "usage: ampflash-sim --listen HOST:PORT | --pty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.back());
        const auto r = RunProgram(c.program, c.args, kNoDisplayEnv, 20);
        EXPECT_EQ(r.exit, 0);
        EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(FrontDoor, StrayArgumentsAreUsageErrors) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"ampflash-sim", {"--listen"}, "ampflash-sim: unknown or incomplete argument: --listen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.front());
        // A window that opened would never end by itself: the time limit
        // turns that into a failure.
        const auto r = RunProgram(c.program, c.args, kNoDisplayEnv, 20);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.says)) << r.err;
        EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
    }
}

// The window takes no arguments: any it is given are ignored and it opens
// (here on the offscreen platform, until SIGTERM ends it).
TEST(FrontDoor, TheWindowIgnoresArgumentsAndOpens) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "COM2"}, std::vector<std::string>{"x", "--help"}}) {
        SCOPED_TRACE(args.front());
        clitest::AmpflashProcess gui(args, {"QT_QPA_PLATFORM=offscreen"}, false, "ampflash-gui");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        gui.Signal(SIGTERM);
        const clitest::Result r = gui.Finish(20);
        EXPECT_EQ(r.exit, 128 + SIGTERM) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("usage"), std::string::npos) << r.err;
    }
}

// A technician's session may name a window system that is not there (an SSH
// login with QT_QPA_PLATFORM=xcb exported, a desktop's "wayland"): the
// command line does its work anyway, on the offscreen platform, and says so
// in one line.
TEST(FrontDoor, CommandsRunWhereTheNamedPlatformCannotStart) {
    if (DisplayIsServed()) GTEST_SKIP() << "an X server runs on " << kNoDisplay;
    TempDir dir;
    const std::string file = dir.File("u.BIN");
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("no display").Display(updatefile::Bytes(64, 0x5A)).Save(file), "");
    clitest::WriteFile(dir.File("d.img"), std::string(64, 'd'));

    struct Platform {
        std::vector<std::string> env;
        const char* name;
        const char* reason;  // part of the reason Qt gives
    };
    const Platform platforms[] = {
        {kNoDisplayEnv, "xcb", "could not connect to display"},
        {{"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=ampflash-test-none", "DISPLAY"}, "wayland", "wayland"},
        {{"QT_QPA_PLATFORM=ampflash-test-none", "DISPLAY"}, "ampflash-test-none", "ampflash-test-none"},
    };
    struct Command {
        std::vector<std::string> args;
        bool starts_qt;  // check and write run the window's code
        int exit;        // -10: a failure the window's code reported (10 + its code)
    };
    const Command commands[] = {
        {{"check", file}, true, 0},
        {{"write", file, "--port", dir.File("no-such-tty")}, true, -10},
        {{"pack", "--model", "PX-K4200LM", "--title", "t", "--display", dir.File("d.img"), "-o", dir.File("p.BIN")},
         false, 0},
        {{"ports"}, false, 0},
    };
    for (const Platform& p : platforms) {
        for (const Command& c : commands) {
            SCOPED_TRACE(std::string(p.name) + ": ampflash " + c.args.front());
            const auto r = RunProgram("ampflash", c.args, p.env, 60);
            if (c.exit == -10) {
                EXPECT_GE(r.exit, 10) << r.err;
            } else {
                EXPECT_EQ(r.exit, c.exit) << r.err;
            }
            const auto err = Lines(r.err);
            if (!c.starts_qt) {
                EXPECT_EQ(r.err, "");
                continue;
            }
            ASSERT_FALSE(err.empty());
            // The one line, first, and none of Qt's own start-up noise.
            const std::string first = err.front();
            EXPECT_TRUE(first.starts_with(std::string("ampflash: Qt platform ") + p.name + " did not start: ")) << first;
            EXPECT_NE(first.find(p.reason), std::string::npos) << first;
            EXPECT_TRUE(first.ends_with("; running without a window (offscreen)")) << first;
            EXPECT_EQ(r.err.find("qt.qpa"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Could not load"), std::string::npos) << r.err;
            if (c.exit == 0) {
                EXPECT_EQ(err.size(), 1u) << r.err;
            }
        }
    }
}

}  // namespace
