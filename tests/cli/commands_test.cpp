// The command line itself: help, version and usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/cli_process.h"

namespace {

using clitest::Ampflash;

// Each case expects exit 0, stdout beginning with the given text and an empty stderr; help is
// still given when asked for after a FILE, as in "write x.BIN --help".
TEST(Commands, HelpAndVersionExitZero) {
    struct Case {
        std::vector<std::string> args;
        const char* starts;  // what stdout begins with
    };
    const Case cases[] = {
        {{"--help"}, "usage: ampflash COMMAND"},
        {{"help"}, "usage: ampflash COMMAND"},
        {{"check", "--help"}, "usage: ampflash check FILE [--json]"},
        {{"write", "-h"}, "usage: ampflash write FILE"},
        {{"write", "x.BIN", "--help"}, "usage: ampflash write FILE"},
        {{"pack", "--help"}, "usage: ampflash pack --model"},
        {{"ports", "--help"}, "usage: ampflash ports"},
        {{"--version"}, "ampflash " AMPFLASH_VERSION "\n"},
    };
    for (const Case& c : cases) {
        // The trace names the command and its second argument when there is one, so a failing case
        // can be told apart from its neighbours, e.g. "write x.BIN" against "write -h".
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const auto r = Ampflash(c.args);
        EXPECT_EQ(r.exit, 0);
        // starts_with (C++20) lets help text grow below its first line without breaking the test;
        // --version is held to its whole first line, newline included.
        EXPECT_TRUE(r.out.starts_with(c.starts)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

// Every usage error must exit 2, print nothing on stdout and name the problem somewhere on stderr.
TEST(Commands, UsageErrorsExitTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{}, "usage: ampflash COMMAND"},
        {{"flash", "x.BIN"}, "unknown command 'flash'"},
        {{"check"}, "FILE is missing"},
        {{"check", "a.BIN", "b.BIN"}, "one FILE only"},
        {{"check", "a.BIN", "--jsn"}, "unknown option --jsn"},
        {{"write"}, "FILE is missing"},
        {{"write", "a.BIN", "--port", "COM5"}, "--port takes COM1..COM4"},
        {{"write", "a.BIN", "--port", "dev/ttyUSB0"}, "--port takes COM1..COM4"},
        {{"write", "a.BIN", "--port", "rfc2217://host"}, "--port takes COM1..COM4"},
        {{"write", "a.BIN", "--port"}, "--port needs a value"},
        {{"write", "a.BIN", "--rate", "115200"}, "--rate takes 57600, 38400, 19200 or 9600"},
        {{"write", "a.BIN", "--only", "display,dsp"}, "not 'dsp'"},
        {{"write", "a.BIN", "--only", ""}, "not ''"},
        {{"write", "a.BIN", "--verify"}, "unknown option --verify"},
        {{"ports", "COM1"}, "unexpected argument 'COM1'"},
    };
    for (const Case& c : cases) {
        // Unlike the help test this traces the last argument, so "write a.BIN --port COM5" shows
        // as "write COM5", which tells the --port cases apart.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
        const auto r = Ampflash(c.args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // With no arguments at all the usage itself is the answer, so it has no one-line tail to
        // check.
        if (c.args.empty()) continue;  // no command at all: the usage is the answer
        // A short error stays short: its line and where the usage is, no more.
        const std::string command = c.args.front() == "flash" ? "" : " " + c.args.front();
        // Everything after the first line must be exactly the hint. If stderr held no newline,
        // find gives npos, npos + 1 wraps to 0, and the whole text is compared, so the check fails
        // rather than passes.
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "see 'ampflash" + command + " --help'\n") << r.err;
    }
}

// Only presence anywhere in the top-level help is checked, not order or wording around each
// option.
TEST(Commands, TopLevelHelpShowsTheManyUnitOptions) {
    const auto r = Ampflash({"--help"});
    for (const char* option : {"--ports-file", "--report", "--retry-failed", "--no-wait"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

}  // namespace
