// ampflash write on many units at once: simulated amplifiers as processes of
// their own, over RFC 2217 and on pseudo-terminals, one of them faulty; the
// ports that are one device; the report and the run again of what failed;
// the table on a real terminal.
#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/many_units/many_units.h"
#include "cli/ports/port_arg.h"
#include "tests/cli/cli_process.h"
#include "tests/cli/flash_check.h"
#include "tests/cli/tls_certificates.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::ExpectFlashHolds;
using clitest::Lines;
using clitest::ReadFile;
using clitest::TempDir;

// Passed to ExpectFlashHolds with each decoder dump in ExpectWritten: 8 * 1024 * 1024 = 8388608
// bytes, where the control dump is checked without such a size.
constexpr std::size_t kDecoderFlashSize = 8 * 1024 * 1024;

updatefile::Bytes Pattern(std::size_t n, unsigned seed) {
    updatefile::Bytes b(n);
    // Each byte is (i * 131 + seed * 7) & 0xFF. With seed 1 the bytes start 7, 138, 13 (269 &
    // 0xFF), so different seeds give different sections, and a file saved again with seeds 5 and 6
    // differs from the one made with seeds 1 and 2.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 7) & 0xFF);
    return b;
}

// Every line of `out` as a JSON object; a line that is not one fails.
std::vector<QJsonObject> JsonLines(const std::string& out) {
    // One entry per line of `out`, in order, so a line that is not an object still takes its place
    // (as the empty object Qt gives for it) and the indexes stay aligned with the output.
    std::vector<QJsonObject> events;
    for (const std::string& line : Lines(out)) {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line));
        // A non-fatal check: the test goes on with the other lines, so one bad line shows up
        // beside the rest.
        EXPECT_TRUE(doc.isObject()) << line;
        events.push_back(doc.object());
    }
    return events;
}

// QJsonValue::toString gives an empty string for a missing key or a non-string value, so a
// comparison with S fails instead of crashing.
std::string S(const QJsonValue& v) { return v.toString().toStdString(); }

// "control:erased:0/129 decoder:untouched:0/257" from a run-end or a unit
// of the report.
std::string States(const QJsonObject& o) {
    // A missing "targets" key gives an empty array and so an empty string; a missing count reads
    // as 0 through toInt.
    std::string s;
    for (const QJsonValue& v : o["targets"].toArray()) {
        const QJsonObject t = v.toObject();
        s += (s.empty() ? "" : " ") + S(t["target"]) + ":" + S(t["state"]) + ":" +
             std::to_string(t["blocks_acked"].toInt()) + "/" + std::to_string(t["blocks_total"].toInt());
    }
    return s;
}

std::string Names(const QJsonValue& v) {
    // Joins a JSON array of strings with commas; an empty or missing array gives "", which the
    // report checks compare against for "no unit failed".
    std::string s;
    for (const QJsonValue& t : v.toArray()) s += (s.empty() ? "" : ",") + S(t);
    return s;
}

// ---- The ports ----

TEST(ManyUnitsPorts, APortsFileHoldsOnePortALine) {
    // Whole-line and trailing comments after '#' are dropped, surrounding spaces, tabs and the
    // '\r' of a CRLF line are trimmed, blank lines are skipped, and a last line without a newline
    // still counts; the ports keep the file's order.
    EXPECT_EQ(cli::ParsePortsFile("# bench 3\n/dev/ttyUSB0\n  rfc2217://bench4:4001  # left one\n\n\tsim:a\r\n#x\n"
                                  "ttyUSB1"),
              (std::vector<std::string>{"/dev/ttyUSB0", "rfc2217://bench4:4001", "sim:a", "ttyUSB1"}));
    // A file of only comments and blank lines yields no port at all; the "names no port" message
    // in the next test comes from ReadPortsFile, not from this parser.
    EXPECT_TRUE(cli::ParsePortsFile("# nothing\n\n   \n").empty());
}

TEST(ManyUnitsPorts, APortsFileThatNamesNoUsablePortSaysWhy) {
    // The directory named "adir" makes reading fail with the system's "Is a directory", as one of
    // the cases expects.
    TempDir dir;
    ::mkdir(dir.File("adir").c_str(), 0700);
    struct Case {
        std::string name, text;  // text: the file's bytes ("" and name "adir": the directory)
        std::string expected;     // in the message
    };
    // The length is given so the embedded NUL stays in the string: "/dev/tty" is 8 bytes, so the
    // NUL sits at index 8, which the message reports as column 9.
    const std::string binary("/dev/tty\0USB0\x01", 14);
    const std::vector<Case> cases = {
        {"comments", "# bench 3, all unplugged\n\n   # ttyUSB0\n", "names no port"},
        {"adir", "", "adir: cannot be read: Is a directory"},
        {"absent", "", "absent: cannot be read: No such file or directory"},
        {"badline", "sim:a\n# next\nnot a port\n", "line 3: --port takes COM1..COM4"},
        {"binary", "sim:a\n" + binary + "\n", "line 2: '/dev/tty\\x00USB0\\x01' holds a control character at column 9"},
        {"option", "rfc2217://127.0.0.1:4001?timeout=nan\n", "line 1: --port rfc2217://127.0.0.1:4001?timeout=nan: timeout="},
    };
    for (const Case& c : cases) {
        // The "adir" and "absent" cases have no text, so nothing is written for them: one stays
        // the directory, the other never exists.
        if (!c.text.empty()) clitest::WriteFile(dir.File(c.name), c.text);
        std::vector<std::string> ports;
        const std::string why = cli::ReadPortsFile(dir.File(c.name), &ports);
        EXPECT_NE(why.find(c.expected), std::string::npos) << c.name << ": " << why;
        // The message must carry no raw NUL; the expected text shows it escaped as \x00.
        EXPECT_EQ(why.find('\0'), std::string::npos) << c.name;
    }

    // Through the command: a usage error naming the line, before any unit starts.
    const clitest::Result r = clitest::Ampflash({"write", dir.File("none.BIN"), "--ports-file", dir.File("binary")});
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("line 2: '/dev/tty\\x00USB0\\x01'"), std::string::npos) << r.err;
}

TEST(ManyUnitsPorts, MoreUnitsThanTheLimitAreRefusedBeforeAnyStarts) {
    TempDir dir;
    std::string text;
    // 10000 one-line ports, far over the limit of 64 that the message names.
    for (int i = 0; i < 10000; ++i) text += "sim:u" + std::to_string(i) + "\n";
    clitest::WriteFile(dir.File("many.ports"), text);
    const auto started = std::chrono::steady_clock::now();
    const clitest::Result r = clitest::Ampflash({"write", dir.File("none.BIN"), "--ports-file", dir.File("many.ports")});
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_NE(r.err.find("10000 units, more than 64 at once"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("AMPFLASH_MAX_UNITS=10000"), std::string::npos) << r.err;
    // The refusal has to come well within 10 seconds, before anything of the 10000 units is
    // started.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // The limit is the environment's when it names one.
    setenv("AMPFLASH_MAX_UNITS", "3", 1);
    EXPECT_EQ(cli::UnitLimitProblem(3), "");
    EXPECT_NE(cli::UnitLimitProblem(4).find("4 units, more than 3 at once"), std::string::npos);
    setenv("AMPFLASH_MAX_UNITS", "-1", 1);
    // A negative count is not taken as a limit; the message says it is not a number of units.
    EXPECT_NE(cli::UnitLimitProblem(1).find("is not a number of units"), std::string::npos);
    unsetenv("AMPFLASH_MAX_UNITS");
    // With the variable unset again the default of 64 applies: exactly 64 units pass.
    EXPECT_EQ(cli::UnitLimitProblem(64), "");
}

TEST(ManyUnitsPorts, AMalformedRemotePortOptionIsAUsageError) {
    // Each malformed option must end in exit 2 with a message naming the whole --port value, and
    // never in the open failure, so the port is refused while being parsed, before any open is
    // tried.
    for (const std::string bad : {"rfc2217://127.0.0.1:4001?timeout=-1", "rfc2217://127.0.0.1:4001?timeout=nan",
                                  "rfc2217://127.0.0.1:4001?timeout=", "rfc2217://127.0.0.1:4001?nosuch"}) {
        const clitest::Result r = clitest::Ampflash({"probe", "--port", bad});
        EXPECT_EQ(r.exit, 2) << bad << ": " << r.err;
        EXPECT_NE(r.err.find("--port " + bad + ": "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Can Not Open Com Port"), std::string::npos) << r.err;
    }
    cli::PortArg port;
    // A valid decimal timeout and a bare "strict" flag parse with no error.
    EXPECT_EQ(cli::ParsePortArg("rfc2217://127.0.0.1:4001?timeout=2.5&strict", &port), "");
}

TEST(ManyUnitsPorts, AUnitThatCannotStartShowsItsOwnError) {
    cli::Unit u;
    u.name = "rfc2217://x";
    u.targets = {1};
    // Status 2 with a usage message: the unit's text keeps only the error line, without the
    // "ampflash write: " prefix and without the usage lines after it.
    u.Gone(2, "ampflash write: --port takes COM1..COM4, a device path or name, not 'rfc2217://x'\n"
              "usage: ampflash write FILE [--port ...]\n  --port P    COM1..COM4\n\nsee ampflash write --help\n");
    // A unit whose process is gone ends as "lost", whatever the status.
    EXPECT_EQ(u.end, "lost");
    EXPECT_EQ(u.text, "the unit's process ended with status 2: --port takes COM1..COM4, a device path or name, not "
                      "'rfc2217://x'");
    cli::Unit killed;
    // Status -1 reads as killed, and the text takes the last non-empty line of what the process
    // printed.
    killed.Gone(-1, "something\nits last words\n");
    EXPECT_EQ(killed.text, "the unit's process was killed: its last words");
}

// A unit in a pause or the decoder flash erase sends nothing for seconds:
// its row shows how long it has waited; one that sends shows its rate.
TEST(ManyUnitsTable, AWaitShowsItsTime) {
    // Parses one JSON line into a JsonEvent; an empty result means the line was read.
    const auto event = [](const char* line) {
        cli::JsonEvent e;
        EXPECT_EQ(cli::ReadJsonLine(line, &e), "") << line;
        return e;
    };
    std::vector<cli::Unit> units(3);
    units[0].name = "sim:a";
    // Unit a is in the decoder flash erase, b in a pause, c is sending with a progress event, so
    // only c has a transfer rate to show.
    units[0].Apply(event(R"({"event":"step","time":1,"target":"decoder","step":"erase-decoder-flash","status":""})"));
    units[1].name = "sim:b";
    units[1].Apply(event(R"({"event":"step","time":1,"target":"control","step":"pause","status":""})"));
    units[2].name = "sim:c";
    units[2].Apply(event(R"({"event":"step","time":1,"target":"control","step":"send-program","status":""})"));
    units[2].Apply(event(R"({"event":"progress","time":2,"done":40,"size":100,"percent":40,)"
                         R"("bytes_per_second":5300,"seconds_left":7})"));
    // step_since counts microseconds here: 3'000'000 puts the start of b's pause 3 s after a's
    // erase began.
    units[1].step_since = units[0].step_since + 3'000'000;  // the pause began 3 s later
    // Now is 7.6 s after a's start: a has waited 7.6 s, shown as 0:07, and b 4.6 s, shown as 0:04,
    // so the seconds are cut, not rounded. Row 0 is the header, rows 1 to 3 the units in their
    // order.
    const auto rows = cli::ManyUnitsTable::Rows(units, 120, units[0].step_since + 7'600'000);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_NE(rows[1].find("erase-decoder-flash        waited 0:07"), std::string::npos) << rows[1];
    EXPECT_NE(rows[2].find("pause                      waited 0:04"), std::string::npos) << rows[2];
    EXPECT_EQ(rows[3].find("waited"), std::string::npos) << rows[3];
    // Under a second, nothing yet.
    EXPECT_EQ(cli::ManyUnitsTable::Rows(units, 120, units[0].step_since + 900'000)[1].find("waited"), std::string::npos);
}

TEST(ManyUnitsPorts, TwoNamesOfOneDeviceAreOnePort) {
    TempDir dir;
    // A real device: the pseudo-terminal of a simulator, and a link to it as
    // /dev/serial/by-id gives one.
    amptest::SimProcess pty({"--pty"});
    // A pseudo-terminal is a real device node, so the link below and the COM3 name can be resolved
    // to it.
    ASSERT_FALSE(pty.pty_path().empty()) << pty.line();
    amptest::SimProcess other({"--pty"});
    ASSERT_FALSE(other.pty_path().empty()) << other.line();
    const std::string link = dir.File("usb-FTDI_FT232R_A1-if00-port0");
    ASSERT_EQ(symlink(pty.pty_path().c_str(), link.c_str()), 0);
    // COM3 is mapped to the first pseudo-terminal through the environment, which makes "COM3" and
    // the link one device.
    setenv("AMPFLASH_COM3", pty.pty_path().c_str(), 1);
    struct Case {
        std::string a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {pty.pty_path(), link, true},
        {"COM3", link, true},
        {pty.pty_path(), other.pty_path(), false},
        {"rfc2217://localhost:4001", "rfc2217://127.0.0.1:4001/?strict", true},
        {"rfc2217://LOCALHOST:4001", "rfc2217://localhost:4001", true},
        {"rfc2217://127.0.0.1:4001", "rfc2217://127.0.0.1:4002", false},
        {"rfc2217s://localhost:4001?ca=/etc/ca.pem", "rfc2217://127.0.0.1:4001", true},  // over TLS or not
        {"sim:a", "sim:a", true},
        {"sim:a", "sim:b", false},
    };
    for (const Case& c : cases) {
        // "sim:z" comes first and matches nothing, so the duplicate must be found among later
        // entries; the message quotes the second name of the pair.
        const std::string why = cli::SamePorts({"sim:z", c.a, c.b});
        EXPECT_EQ(!why.empty(), c.same) << c.a << " / " << c.b << ": " << why;
        if (c.same) {
            EXPECT_NE(why.find("'" + c.b + "'"), std::string::npos) << why;
        }
    }
    // Removed so that no later test sees COM3 mapped.
    unsetenv("AMPFLASH_COM3");

    // The command refuses them before anything starts: no unit's line.
    const clitest::Result r =
        clitest::Ampflash({"write", dir.File("none.BIN"), "--port", pty.pty_path(), "--port", link});
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("are the same device (" + pty.pty_path() + ")"), std::string::npos) << r.err;
}

// ---- The report ----

cli::Unit MakeUnit(const std::string& name, const std::string& end, std::vector<cli::TargetState> states) {
    cli::Unit u;
    u.name = name;
    u.end = end;
    // Targets keep the order of `states`; every target not written goes into must_include, so
    // sim:b below must include only target 2.
    for (const cli::TargetState& t : states) {
        u.targets.push_back(t.target);
        if (t.state != app::TargetState::kWritten) u.must_include.push_back(t.target);
    }
    u.states = std::move(states);
    return u;
}

TEST(ManyUnitsReport, ARetryRunsOnlyTheFailedUnitsOnWhatTheyStillNeed) {
    TempDir dir;
    cli::ManyUnitsRun run;
    run.file = "u.BIN";
    run.sha256 = "ab12";
    run.rate = 38400;
    run.targets = {1, 2};
    // Unit indexes 0, 1, 2: a completed, b failed halfway through its decoder, c interrupted
    // before writing anything.
    const std::vector<cli::Unit> units = {
        MakeUnit("sim:a", "completed", {{1, app::TargetState::kWritten, 129, 129}, {2, app::TargetState::kWritten, 257, 257}}),
        MakeUnit("sim:b", "failed", {{1, app::TargetState::kWritten, 129, 129}, {2, app::TargetState::kPartlyWritten, 40, 257}}),
        MakeUnit("sim:c", "interrupted", {{1, app::TargetState::kErased, 0, 129}, {2, app::TargetState::kUntouched, 0, 257}}),
    };
    // The report goes through a file, so the plan is built only from what ReportJson saved.
    ASSERT_EQ(cli::SaveReport(dir.File("r.json"), cli::ReportJson(run, units)), "");
    cli::RetryPlan plan;
    ASSERT_EQ(cli::LoadRetryPlan(dir.File("r.json"), &plan), "");
    EXPECT_EQ(plan.file, "u.BIN");
    EXPECT_EQ(plan.sha256, "ab12");
    EXPECT_EQ(plan.rate, 38400);
    // Only the units that did not complete are retried, by their index in the report: b and c, not
    // a.
    ASSERT_EQ(plan.retry, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(plan.units[1].must_include, (std::vector<int>{2}));
    // c must include both targets, since its control is only erased and its decoder untouched.
    EXPECT_EQ(plan.units[2].must_include, (std::vector<int>{1, 2}));

    // sim:b now writes its decoder: every target written. Had its process
    // been lost, the control it wrote before stays written and the decoder is
    // still to do.
    const cli::Unit done = cli::MergeRetry(plan.units[1], MakeUnit("sim:b", "completed", {{2, app::TargetState::kWritten, 257, 257}}));
    EXPECT_EQ(done.targets, (std::vector<int>{1, 2}));
    EXPECT_EQ(done.StatesText(), "control written, decoder written");
    EXPECT_TRUE(done.must_include.empty());
    cli::Unit lost = MakeUnit("sim:b", "", {});
    lost.targets = {2};
    // A lost retry with no states: the merged unit keeps the decoder's 40 of 257 blocks from the
    // report and still must include it.
    lost.Gone(-1, "");
    const cli::Unit merged = cli::MergeRetry(plan.units[1], lost);
    EXPECT_EQ(merged.StatesText(), "control written, decoder partly written (40 of 257 blocks)");
    EXPECT_EQ(merged.must_include, (std::vector<int>{2}));

    // A unit that failed yet needs nothing is a report that contradicts
    // itself: refused, not "nothing to do".
    std::vector<cli::Unit> odd = units;
    // b keeps "failed" as its end but lists nothing to include, which LoadRetryPlan refuses.
    odd[1].must_include.clear();
    ASSERT_EQ(cli::SaveReport(dir.File("odd.json"), cli::ReportJson(run, odd)), "");
    cli::RetryPlan inconsistent;
    EXPECT_NE(cli::LoadRetryPlan(dir.File("odd.json"), &inconsistent)
                  .find("the report is inconsistent: unit sim:b ended failed but names nothing it must include"),
              std::string::npos);
    // The command refuses the same report with a non-zero exit instead of doing nothing.
    const clitest::Result refused = clitest::Ampflash({"write", "--retry-failed", dir.File("odd.json")});
    EXPECT_NE(refused.exit, 0);
    EXPECT_NE(refused.err.find("inconsistent"), std::string::npos) << refused.err;
    // ... as is one whose unit names no port.
    odd = units;
    // A unit name that does not parse as a port makes the whole report damaged, with the port
    // parser's message after the unit's name.
    odd[2].name = "not a port";
    ASSERT_EQ(cli::SaveReport(dir.File("odd.json"), cli::ReportJson(run, odd)), "");
    cli::RetryPlan damaged;
    const std::string why = cli::LoadRetryPlan(dir.File("odd.json"), &damaged);
    EXPECT_NE(why.find("the report is damaged: unit not a port: --port takes"), std::string::npos) << why;

    // What is not a report is refused with why.
    clitest::WriteFile(dir.File("bad.json"), "{\"report\":\"something else\"}");
    cli::RetryPlan bad;
    EXPECT_NE(cli::LoadRetryPlan(dir.File("bad.json"), &bad).find("not a report"), std::string::npos);
}

// ---- Four amplifiers ----

class WriteManyUnits : public ::testing::Test {
protected:
    void SetUp() override {
        // 4096 and 8192 bytes give the 129 and 257 blocks the tests expect: 128 and 256 blocks of
        // 32 bytes, each with a closing block.
        control_ = Pattern(4096, 1);
        decoder_ = Pattern(8192, 2);
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_EQ(SaveFile(control_, decoder_), "");
    }
    // u.BIN with these CONTROL and DECODER sections; "" or why not.
    std::string SaveFile(const updatefile::Bytes& control, const updatefile::Bytes& decoder) {
        // Rewrites u.BIN in place; the DISPLAY section is always 2048 bytes of seed 3, whatever
        // the two others are.
        return updatefile::UpdateFileBuilder()
            .Title("units")
            .Display(Pattern(2048, 3))
            .Control(control)
            .Decoder(decoder)
            .Save(dir_.File("u.BIN"));
    }

    // One amplifier: over RFC 2217 (`pty` false) or on a pseudo-terminal,
    // dumping its flash into dir/flashN.
    std::unique_ptr<amptest::SimProcess> Sim(int n, bool pty, const std::string& fault = "",
                                             const std::vector<std::string>& more = {}) {
        // Each simulator dumps its flash into its own flashN folder, which ExpectWritten reads
        // after the simulator stops.
        std::vector<std::string> args = {"--dump", dir_.File("flash" + std::to_string(n)), "--time", "erase=100",
                                         "--time", "decoder-erase=300"};
        if (pty) args.push_back("--pty");
        else args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
        args.insert(args.end(), more.begin(), more.end());
        auto sim = std::make_unique<amptest::SimProcess>(args);
        // Non-fatal: the simulator is returned even if it printed nothing, and later checks on its
        // port or path then fail.
        EXPECT_FALSE(sim->line().empty());
        return sim;
    }
    static std::string Port(const amptest::SimProcess& sim) {
        // A non-zero TCP port means the simulator listens over RFC 2217; otherwise its
        // pseudo-terminal path is the port.
        return sim.port() ? "rfc2217:" + sim.url() : sim.pty_path();
    }
    void ExpectWritten(int n) {
        // Checks the dumps against the sections saved in SetUp, not against whatever u.BIN holds
        // now.
        ExpectFlashHolds(ReadFile(dir_.File("flash" + std::to_string(n) + "/control.bin")), control_);
        ExpectFlashHolds(ReadFile(dir_.File("flash" + std::to_string(n) + "/decoder.bin")), decoder_,
                         kDecoderFlashSize);
    }

    // Each test gets its own fixture and so its own temporary folder for u.BIN, the dumps and the
    // report.
    TempDir dir_;
    updatefile::Bytes control_, decoder_;
};

TEST_F(WriteManyUnits, FourUnitsOneFaultyThenOnlyWhatItLacks) {
    // The CONTROL CPU of the second amplifier answers its first "WriteFlash"
    // with the other CPU's name: its CONTROL is written, its DECODER not.
    std::vector<std::unique_ptr<amptest::SimProcess>> sims;
    // Units 0 and 1 over RFC 2217, 2 and 3 on pseudo-terminals; only unit 1 has a fault.
    sims.push_back(Sim(0, false));
    sims.push_back(Sim(1, false, "wrong:control:name:0"));
    sims.push_back(Sim(2, true));
    sims.push_back(Sim(3, true));
    std::vector<std::string> ports;
    for (const auto& s : sims) ports.push_back(Port(*s));
    // Three ports come from the file, among a comment line, a trailing comment and a blank line;
    // the fourth is given by --port, so the run must merge both sources.
    clitest::WriteFile(dir_.File("bench.ports"), "# bench 2\n" + ports[0] + "\n" + ports[1] + "  # the old one\n\n" +
                                                    ports[2] + "\n");

    clitest::AmpflashProcess run({"write", dir_.File("u.BIN"), "--ports-file", dir_.File("bench.ports"), "--port",
                                  ports[3], "--only", "control,decoder", "--json", "--report", dir_.File("r.json")});
    // Once the units have started, the file changes under them: they write
    // the bytes that were checked.
    ASSERT_TRUE(run.WaitFor("\"run-start\"", 30));
    ASSERT_EQ(SaveFile(Pattern(4096, 5), Pattern(8192, 6)), "");
    const clitest::Result r = run.Finish(120);
    // Exit 1: one unit failed, the run itself went through.
    EXPECT_EQ(r.exit, 1) << r.err;

    const std::vector<QJsonObject> events = JsonLines(r.out);
    ASSERT_FALSE(events.empty());
    std::map<std::string, QJsonObject> ends;  // unit -> run-end
    std::map<std::string, int> starts;
    // The last event is the summary, checked on its own below; every earlier event must name one
    // of the four ports as its unit.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const std::string unit = S(events[i]["unit"]);
        EXPECT_NE(std::find(ports.begin(), ports.end(), unit), ports.end()) << S(events[i]["event"]);
        if (S(events[i]["event"]) == "run-end") ends[unit] = events[i];
        if (S(events[i]["event"]) == "run-start") {
            ++starts[unit];
            EXPECT_EQ(S(events[i]["file"]), dir_.File("u.BIN"));
        }
    }
    // Every unit, faulty or not, ended with a run-end of its own.
    ASSERT_EQ(ends.size(), 4u);
    for (int n : {0, 2, 3}) {
        EXPECT_EQ(starts[ports[n]], 1);
        EXPECT_EQ(S(ends[ports[n]]["end"]), "completed") << ports[n];
        EXPECT_EQ(States(ends[ports[n]]), "control:written:129/129 decoder:written:257/257");
    }
    const QJsonObject& failed = ends[ports[1]];
    EXPECT_EQ(S(failed["end"]), "failed");
    EXPECT_EQ(failed["error"].toInt(), 14);  // "Can not negociate with CONTROL CPU !"
    EXPECT_EQ(S(failed["where"].toObject()["target"]), "decoder");
    EXPECT_EQ(S(failed["where"].toObject()["step"]), "negotiate");
    // The decoder's erase starts as the CONTROL CPU takes "WriteFlash": after
    // that command it may be erased, whatever the CPU answered.
    EXPECT_EQ(States(failed), "control:written:129/129 decoder:erased:0/257");

    // The last line is the summary, as the report holds it.
    const QJsonObject& summary = events.back();
    EXPECT_EQ(S(summary["event"]), "summary");
    EXPECT_EQ(summary["exit"].toInt(), 1);
    EXPECT_EQ(Names(summary["units_failed"]), ports[1]);
    const QJsonObject report = QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(dir_.File("r.json")))).object();
    EXPECT_EQ(report["units"], summary["units"]);

    // Again on what failed: only the faulty unit, only its DECODER.
    const clitest::Result again =
        clitest::Ampflash({"write", "--retry-failed", dir_.File("r.json"), "--report", dir_.File("r.json")});
    // The file changed since: it is not what the units hold.
    EXPECT_EQ(again.exit, 2) << again.err;
    EXPECT_NE(again.err.find("is not the file"), std::string::npos) << again.err;
    // Restores the bytes the units were written with, so the retry can run.
    ASSERT_EQ(SaveFile(control_, decoder_), "");
    const clitest::Result retry = clitest::Ampflash(
        {"write", "--retry-failed", dir_.File("r.json"), "--report", dir_.File("r.json"), "--json"});
    EXPECT_EQ(retry.exit, 0) << retry.err;
    std::vector<std::string> seen;
    for (const QJsonObject& e : JsonLines(retry.out)) {
        if (S(e["event"]) == "run-start") seen.push_back(S(e["unit"]) + " " + Names(e["targets"]));
        if (S(e["event"]) == "step") {
            EXPECT_EQ(S(e["target"]), "decoder") << S(e["step"]);
        }
    }
    // Exactly one run-start: the faulty unit, with only its decoder as target.
    EXPECT_EQ(seen, (std::vector<std::string>{ports[1] + " decoder"}));
    const QJsonObject merged =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(dir_.File("r.json")))).object();
    EXPECT_EQ(merged["exit"].toInt(), 0);
    EXPECT_EQ(Names(merged["units_failed"]), "");
    // All four units stay in the merged report; the three not retried keep their written states
    // from the first run.
    ASSERT_EQ(merged["units"].toArray().size(), 4);
    for (const QJsonValue& u : merged["units"].toArray())
        EXPECT_EQ(States(u.toObject()), "control:written:129/129 decoder:written:257/257") << S(u.toObject()["unit"]);
    // Each simulator must stop cleanly before its dump is read.
    for (auto& s : sims) EXPECT_EQ(s->Stop(), 0);
    for (int n : {0, 1, 2, 3}) ExpectWritten(n);
}

TEST_F(WriteManyUnits, ARetryFindsTheFileFromAnyFolder) {
    // The first run from the file's folder, naming it relatively; its second
    // unit has no device yet.
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    // Running from the file's folder lets u.BIN and r.json be named relatively.
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    // amp1 does not exist yet, so that unit cannot open its port and the run exits 1.
    const clitest::Result first = clitest::Ampflash({"write", "u.BIN", "--port", "sim:fast", "--port",
                                                     dir_.File("amp1"), "--only", "control,decoder", "--no-wait",
                                                     "--report", "r.json", "--quiet"});
    EXPECT_EQ(first.exit, 1) << first.err;
    const QJsonObject report =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(dir_.File("r.json")))).object();
    EXPECT_EQ(S(report["file"]), "u.BIN");
    // The report keeps the name as given in "file" and the full path in "path", which the retry
    // uses from another folder.
    EXPECT_EQ(S(report["path"]), dir_.File("u.BIN"));

    // Its device is there now; the retry runs from elsewhere.
    auto sim = Sim(1, true);
    // The link now leads amp1 to a real pseudo-terminal, so only that unit is retried, and it
    // succeeds.
    ASSERT_EQ(::symlink(sim->pty_path().c_str(), dir_.File("amp1").c_str()), 0);
    // From / the relative name u.BIN would not resolve; the retry has to use the report's full
    // path.
    ASSERT_EQ(::chdir("/"), 0);
    const clitest::Result retry = clitest::Ampflash({"write", "--retry-failed", dir_.File("r.json"), "--json"});
    ASSERT_EQ(::chdir(here), 0);
    EXPECT_EQ(retry.exit, 0) << retry.err;
    int starts = 0;
    for (const QJsonObject& e : JsonLines(retry.out)) {
        if (S(e["event"]) != "run-start") continue;
        ++starts;
        EXPECT_EQ(S(e["unit"]), dir_.File("amp1"));
        EXPECT_EQ(S(e["file"]), dir_.File("u.BIN"));
    }
    // Only the unit that failed starts again, and its run-start names the full path of the file.
    EXPECT_EQ(starts, 1) << retry.out;
    EXPECT_EQ(sim->Stop(), 0);
    ExpectWritten(1);
}

// Two units behind TLS (one demanding a client certificate) and one plain:
// each unit's port carries its own options, and all three are written.
TEST_F(WriteManyUnits, TwoUnitsOverTlsAndOnePlain) {
    clitest::Certificates certs;
    // On failure the log of the certificate making is shown.
    ASSERT_TRUE(certs.Make(dir_.path())) << ReadFile(dir_.File("make.log"));
    const std::vector<std::string> tls = {"--tls-cert", certs.File("server.pem"), "--tls-key", certs.File("server.key")};
    std::vector<std::string> demand = tls;
    // The second simulator also demands a certificate signed by the test CA from its client.
    demand.insert(demand.end(), {"--tls-client-ca", certs.ca()});
    std::vector<std::unique_ptr<amptest::SimProcess>> sims;
    sims.push_back(Sim(0, false, "", tls));
    sims.push_back(Sim(1, false, "", demand));
    sims.push_back(Sim(2, false));
    // Every TLS port carries the CA as a query option; the second adds the client certificate and
    // key with "&".
    const std::string ca = "?ca=" + certs.ca();
    const std::vector<std::string> ports = {
        "rfc2217s:" + sims[0]->url() + ca,
        "rfc2217s://localhost:" + std::to_string(sims[1]->port()) + ca + "&cert=" + certs.File("client.pem") +
            "&key=" + certs.File("client.key"),
        Port(*sims[2])};
    const clitest::Result r = clitest::Ampflash({"write", dir_.File("u.BIN"), "--port", ports[0], "--port", ports[1],
                                                 "--port", ports[2], "--only", "control,decoder", "--json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    std::map<std::string, std::string> ends;
    for (const QJsonObject& e : JsonLines(r.out))
        if (S(e["event"]) == "run-end") ends[S(e["unit"])] = S(e["end"]) + " " + States(e);
    for (const std::string& p : ports)
        EXPECT_EQ(ends[p], "completed control:written:129/129 decoder:written:257/257") << p;
    for (auto& s : sims) EXPECT_EQ(s->Stop(), 0);
    for (int n : {0, 1, 2}) ExpectWritten(n);
}

TEST_F(WriteManyUnits, ACtrlCStopsEveryUnitBetweenTwoExchanges) {
    clitest::AmpflashProcess run({"write", dir_.File("u.BIN"), "--port", "sim:left", "--port", "sim:right", "--only",
                                  "control,decoder", "--json", "--report", dir_.File("r.json")});
    // The signal is sent only once some unit has reached send-program.
    ASSERT_TRUE(run.WaitFor("\"send-program\"", 60));
    run.Signal(SIGINT);
    const clitest::Result r = run.Finish(60);
    // 130 is the exit for a run stopped by SIGINT.
    EXPECT_EQ(r.exit, 130) << r.err;
    std::map<std::string, QJsonObject> ends;
    for (const QJsonObject& e : JsonLines(r.out))
        if (S(e["event"]) == "run-end") ends[S(e["unit"])] = e;
    ASSERT_EQ(ends.size(), 2u) << r.out;
    // Passed on once: each unit stopped at its next point between two
    // exchanges (a second signal would have ended it at once, without a word).
    for (const auto& [unit, end] : ends) {
        EXPECT_EQ(S(end["end"]), "interrupted") << unit;
        EXPECT_EQ(end["signal"].toInt(), SIGINT) << unit;
        // Both units stopped before finishing, so each must still include both targets.
        EXPECT_EQ(Names(end["must_include"]), "control,decoder") << unit;
    }
    const QJsonObject report =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(dir_.File("r.json")))).object();
    EXPECT_EQ(report["exit"].toInt(), 130);
    // Interrupted units count as failed in the report, listed in --port order.
    EXPECT_EQ(Names(report["units_failed"]), "sim:left,sim:right");
}

// The table on a real terminal: tmux runs the command, capture-pane reads it.
TEST_F(WriteManyUnits, TheTableKeepsARowPerUnitAndAFailedUnitsMessage) {
    auto sim = Sim(0, false);
    const std::string socket = dir_.File("tmux.sock");
    // A private socket in the temporary folder and no configuration file keep the user's tmux out
    // of the test.
    const std::string tmux = "tmux -S " + clitest::ShellQuote(socket) + " -f /dev/null";
    // The missing third port fails at once; "echo EXIT" prints the exit status and the sleep keeps
    // the pane open for the captures.
    const std::string command = clitest::ShellQuote(clitest::Program("ampflash")) + " write " + clitest::ShellQuote(dir_.File("u.BIN")) +
                                " --only control,decoder --no-wait --port " + Port(*sim) +
                                " --port sim:bench --port /dev/ampflash-no-such-port; echo EXIT=$?; sleep 60";
    // A 150-column pane is wide enough for each row to fit on one line.
    clitest::ShellOutput(tmux + " new-session -d -x 150 -y 20 " + clitest::ShellQuote(command) + " 2>&1");
    auto screen = [&] { return clitest::ShellOutput(tmux + " capture-pane -p 2>/dev/null"); };
    auto wait_for = [&](const std::string& text, int seconds) {
        // Polls every 100 ms, so `seconds` * 10 tries cover about `seconds` seconds.
        for (int i = 0; i < seconds * 10; ++i) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    // While the units run: one row each under the header, the missing port
    // failed with its reason, the others at their data.
    ASSERT_TRUE(wait_for("send-program", 60)) << screen();
    std::vector<std::string> rows = Lines(screen());
    ASSERT_GE(rows.size(), 5u) << screen();
    EXPECT_TRUE(rows[1].starts_with("PORT ")) << rows[1];
    EXPECT_NE(rows[1].find("OUTCOME"), std::string::npos);
    // Rows follow the order of the --port arguments, starting under the header.
    EXPECT_TRUE(rows[2].starts_with(Port(*sim))) << rows[2];
    EXPECT_TRUE(rows[3].starts_with("sim:bench")) << rows[3];
    EXPECT_TRUE(rows[4].starts_with("/dev/ampflash-no-such-port")) << rows[4];
    EXPECT_TRUE(rows[4].ends_with("  failed")) << rows[4];
    ASSERT_GE(rows.size(), 6u);
    // Under the table the failed unit's message gives its reason and what each target holds.
    EXPECT_EQ(rows[5], "    Can not open RS232-C port ! (/dev/ampflash-no-such-port: No such file or directory) "
                       "[control untouched, decoder untouched]");

    ASSERT_TRUE(wait_for("EXIT=", 90)) << screen();
    const std::string end = screen();
    rows = Lines(end);
    // The table stayed where it was drawn: no row repeated, none wrapped.
    std::size_t header = 0;
    // The header appears once at the end too, so the table was redrawn in place and not printed
    // again.
    for (const std::string& l : rows) header += l.starts_with("PORT ");
    EXPECT_EQ(header, 1u) << end;
    EXPECT_TRUE(rows[2].ends_with("  written")) << rows[2];
    EXPECT_TRUE(rows[3].ends_with("  written")) << rows[3];
    EXPECT_TRUE(rows[4].ends_with("  failed")) << rows[4];
    // One unit of three failed, so the summary line counts 2 written and the exit is 1.
    EXPECT_NE(end.find("2 of 3 units written; 1 not"), std::string::npos) << end;
    EXPECT_NE(end.find("No such file or directory"), std::string::npos) << end;
    EXPECT_NE(end.find("EXIT=1"), std::string::npos) << end;
    // Ends the session and its 60-second sleep.
    clitest::ShellOutput(tmux + " kill-server 2>/dev/null");
}

}  // namespace
