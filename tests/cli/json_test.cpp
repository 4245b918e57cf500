// ampflash write --json read by a JSON parser that is not ours: Debian's
// python3 parses every line, checks that time never goes back, and lists the
// events in a short form that the test compares.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::Ampflash;
using clitest::Lines;
using clitest::TempDir;

// Reads JSON lines on standard input; one line out per object.
constexpr const char* kLister = R"PY(
import json, sys
last = -1.0
for n, line in enumerate(sys.stdin, 1):
    o = json.loads(line)
    t = o["time"]
    if not isinstance(t, (int, float)) or t < last:
        print("line %d: time %r after %r" % (n, t, last))
    last = t
    e = o["event"]
    if e == "run-start":
        print("run-start", ",".join(o["targets"]), o["rate"],
              " ".join("%s:%d:%s" % (l["target"], l["size"], l["why"]) for l in o["left_out"]))
    elif e == "step":
        print("step", o["target"], o["step"], o["status"])
    elif e == "progress":
        if "percent" in o:
            assert o["done"] <= o["size"]
            print("progress", o["target"], o["step"], o["percent"])
        else:
            print("progress", o["target"], o["step"], "elapsed" if o["elapsed"] >= 0 else "?")
    elif e == "line":
        print("line", o["text"].split(" ")[0])
    elif e == "target-end":
        print("target-end", o["target"], o["size"])
    elif e == "failure":
        r = o["reason"]
        print("failure", o["code"], o["text"], o["caption"], o["target"], o["step"], o["block"],
              "reason:" + (r["kind"] + ":" + r["device"] if r else "none"))
    elif e == "run-end":
        w = o["where"]
        print("run-end", o["completed"], o["end"], o["error"], o["exit"], "written:" + ",".join(o["written"]),
              "targets:" + ",".join("%s=%s:%d/%d" % (t["target"], t["state"], t["blocks_acked"], t["blocks_total"])
                                    for t in o["targets"]),
              "where:" + ("%s/%s/%s" % (w["target"], w["step"], w["block"]) if w else "none"),
              "must:" + ",".join(o["must_include"]))
    elif e == "wait":
        assert 0 < o["seconds"] < 5, o["seconds"]
        print("wait", o["text"])
    else:
        print("unknown event", e)
    if e in ("failure", "run-end") and not isinstance(o.get("status"), str):
        print("line %d: %s without a status" % (n, e))
# The run's end is always its last event.
if e != "run-end":
    print("the last event is %s, not run-end" % e)
)PY";

// The lister's lines for `json_lines`, run from `dir` (never from the
// project's root, whose serial/ folder Python would import).
std::vector<std::string> ListEvents(const TempDir& dir, const std::string& json_lines) {
    clitest::WriteFile(dir.File("events.jsonl"), json_lines);
    clitest::WriteFile(dir.File("lister.py"), kLister);
    const std::string command =
        "cd '" + dir.path() + "' && /usr/bin/python3 lister.py < events.jsonl 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {};
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    std::vector<std::string> lines = Lines(out);
    if (status != 0) lines.push_back("python3 failed: " + out);
    return lines;
}

std::vector<std::string> Without(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> kept;
    for (const std::string& l : lines)
        if (!l.starts_with(prefix)) kept.push_back(l);
    return kept;
}

updatefile::Bytes Pattern(std::size_t n, unsigned seed) {
    updatefile::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 89 + seed) & 0xFF);
    return b;
}

TEST(WriteJson, ACompletedRunAsEvents) {
    TempDir dir;
    // DISPLAY alone, a CONTROL too short to write, no DECODER.
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("j").Display(Pattern(6000, 1)).Control(Pattern(10, 2)).Save(
                  dir.File("u.BIN")),
              "");
    amptest::SimProcess sim({"--listen", "127.0.0.1:0", "--time", "erase=100"});
    ASSERT_NE(sim.port(), 0) << sim.line();
    const auto r = Ampflash({"write", dir.File("u.BIN"), "--port", "rfc2217:" + sim.url(), "--json"});
    EXPECT_EQ(r.exit, 0) << r.err;
    // Standard error keeps the box's line; the note of the short section is
    // in the run-start event instead.
    EXPECT_EQ(r.err, "j: Firmware update completed !\n");

    const auto events = ListEvents(dir, r.out);
    const std::vector<std::string> want = {
        "run-start display 57600 control:10:less than one 32-byte block decoder:0:empty",
        "step display adjust-baud-rate Adjusting baud rate ...",
        "step display erase-flash Erasing flash memory ...",
        "step display load-write-program Loading flash write program ...",
        "step display send-program Loading DISPLAY Program ...",
        "target-end display 6000",
        // 6000 bytes: 188 blocks and the closing one.
        // The write program still takes bytes as data: the next run must wait,
        // and the run ends after the wait.
        "wait Waiting for the amplifier to restart ...",
        "run-end True completed None 0 written:display targets:display=written:189/189 where:none must:",
    };
    EXPECT_EQ(Without(Without(events, "progress"), "line "), want);

    // The transfer's progress: one event in each tenth of the section.
    std::vector<int> percents;
    for (const std::string& e : events) {
        int pct = -1;
        if (std::sscanf(e.c_str(), "progress display send-program %d", &pct) == 1) percents.push_back(pct);
    }
    for (int tenth = 1; tenth <= 10; ++tenth) {
        EXPECT_TRUE(std::any_of(percents.begin(), percents.end(),
                                [&](int p) { return p >= tenth * 10 && p < tenth * 10 + 10 + (tenth == 10); }))
            << "no progress event in the tenth ending at " << tenth * 10 << " %";
    }
    // The port's life: opened twice (the boot rate, then the full rate), closed.
    EXPECT_EQ(std::count(events.begin(), events.end(), "line open"), 2);
}

TEST(WriteJson, AFailureSaysWhereItStruck) {
    TempDir dir;
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("j").Display(Pattern(6000, 1)).Save(dir.File("u.BIN")), "");
    amptest::SimProcess sim({"--listen", "127.0.0.1:0", "--time", "erase=100", "--fault", "wrong:display:checksum:3"});
    ASSERT_NE(sim.port(), 0) << sim.line();
    const auto r =
        Ampflash({"write", dir.File("u.BIN"), "--port", "rfc2217:" + sim.url(), "--rate", "19200", "--json"});
    EXPECT_EQ(r.exit, 22);
    // The box's line and the state lines stay on standard error.
    EXPECT_TRUE(r.err.starts_with("VERIFY ERROR: Reply data check sum error !\nStopped by the failure in DISPLAY"))
        << r.err;
    // The reply to the fourth block (index 3) is wrong: blocks 1 to 3 are
    // acknowledged, block 4 failed.
    const std::vector<std::string> want = {
        "run-start display 19200 control:0:empty decoder:0:empty",
        "step display adjust-baud-rate Adjusting baud rate ...",
        "step display erase-flash Erasing flash memory ...",
        "step display load-write-program Loading flash write program ...",
        "step display send-program Loading DISPLAY Program ...",
        "failure 12 Reply data check sum error ! VERIFY ERROR display send-program 4 reason:none",
        "wait Waiting for the amplifier to restart ...",
        "run-end False failed 12 22 written: targets:display=partly-written:3/189 where:display/send-program/4 "
        "must:display",
    };
    EXPECT_EQ(Without(Without(ListEvents(dir, r.out), "progress"), "line "), want);
}

TEST(WriteJson, AnInterruptedRunEndsWithWhatEachTargetHolds) {
    TempDir dir;
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("j").Display(Pattern(6000, 1)).Control(Pattern(3000, 2)).Save(
                  dir.File("u.BIN")),
              "");
    amptest::SimProcess sim({"--listen", "127.0.0.1:0", "--time", "erase=100"});
    ASSERT_NE(sim.port(), 0) << sim.line();
    // At 9600 bps the DISPLAY section takes some 7 s: SIGINT at its 20 %.
    clitest::AmpflashProcess run(
        {"write", dir.File("u.BIN"), "--port", "rfc2217:" + sim.url(), "--rate", "9600", "--json", "--no-wait"});
    ASSERT_TRUE(run.WaitFor("\"percent\":20,", 60));
    run.Signal(SIGINT);
    const auto r = run.Finish();
    EXPECT_EQ(r.exit, 130) << r.err;
    const auto events = Without(Without(ListEvents(dir, r.out), "progress"), "line ");
    ASSERT_FALSE(events.empty());
    // No failure: the run stopped between two blocks, as asked.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("failure"); }),
              0);
    int acked = -1, total = -1, block = -1;
    char rest[64] = {};
    ASSERT_EQ(std::sscanf(events.back().c_str(),
                          "run-end False interrupted None 130 written: targets:display=partly-written:%d/%d,"
                          "control=untouched:0/%*d where:display/send-program/%d %63s",
                          &acked, &total, &block, rest),
              4)
        << events.back();
    EXPECT_EQ(total, 189);
    EXPECT_GT(acked, 189 / 5);
    EXPECT_EQ(block, acked + 1);  // the next block, not sent
    EXPECT_STREQ(rest, "must:display,control");
}

TEST(WriteJson, APortFailureCarriesItsReason) {
    // The port is a directory: the system's reason and its kind go with the
    // failure; nothing of the amplifier was reached.
    TempDir dir;
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("j").Display(Pattern(64, 1)).Save(dir.File("u.BIN")), "");
    const auto r = Ampflash({"write", dir.File("u.BIN"), "--port", dir.path(), "--json"});
    EXPECT_EQ(r.exit, 10) << r.err;
    const std::vector<std::string> want = {
        "run-start display 57600 control:0:empty decoder:0:empty",
        "step display adjust-baud-rate Adjusting baud rate ...",
        "failure 0 Can not open RS232-C port ! Communication error display adjust-baud-rate None "
        "reason:not-a-serial-device:" + dir.path(),
        "run-end False failed 0 10 written: targets:display=untouched:0/3 where:display/adjust-baud-rate/None "
        "must:display",
    };
    EXPECT_EQ(Without(Without(ListEvents(dir, r.out), "progress"), "line "), want);
}

TEST(WriteJson, ARunRefusedBeforeItBeginsStillEndsInJson) {
    TempDir dir;
    clitest::WriteFile(dir.File("bad.BIN"), "PX-K4200LM");
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("j").Display(Pattern(6000, 1)).Save(dir.File("d.BIN")), "");
    struct Case {
        std::string file;
        std::vector<std::string> only;
        int exit;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"bad.BIN",
         {},
         26,
         {"failure 16 File format error ! FILE ERROR None None None reason:none",
          "run-end False refused 16 26 written: targets: where:none must:"}},
        {"d.BIN",
         {"--only", "control"},
         2,
         {"failure None the CONTROL section of this file is empty (0 bytes): nothing to write None None None None "
          "reason:none",
          "run-end False refused None 2 written: targets: where:none must:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"write", dir.File(c.file), "--json", "--port", dir.File("no-tty")};
        args.insert(args.end(), c.only.begin(), c.only.end());
        const auto r = Ampflash(args);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_EQ(ListEvents(dir, r.out), c.events);
    }
}

}  // namespace
