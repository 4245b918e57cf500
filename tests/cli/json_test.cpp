// ampflash write --json read by a JSON parser that is not ours: Debian's
// python3 parses every line, checks that time never goes back, and lists the
// events in a short form that the test compares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/UpdateFileBuilder.h"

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
        print("failure", o["code"], o["text"], o["caption"], o["target"], o["step"], o["block"])
    elif e == "run-end":
        print("run-end", o["completed"], o["exit"], ",".join(o["written"]))
    else:
        print("unknown event", e)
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
        "step display adjust Adjusting baud rate ...",
        "step display erase Erasing flash memory ...",
        "step display upload Loading flash write program ...",
        "step display send Loading DISPLAY Program ...",
        "target-end display 6000",
        "run-end True 0 display",
    };
    EXPECT_EQ(Without(Without(events, "progress"), "line "), want);

    // The transfer's progress: one event in each tenth of the section.
    std::vector<int> percents;
    for (const std::string& e : events) {
        int pct = -1;
        if (std::sscanf(e.c_str(), "progress display send %d", &pct) == 1) percents.push_back(pct);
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
    EXPECT_EQ(r.err, "VERIFY ERROR: Reply data check sum error !\n");
    const std::vector<std::string> want = {
        "run-start display 19200 control:0:empty decoder:0:empty",
        "step display adjust Adjusting baud rate ...",
        "step display erase Erasing flash memory ...",
        "step display upload Loading flash write program ...",
        "step display send Loading DISPLAY Program ...",
        "failure 12 Reply data check sum error ! VERIFY ERROR display send 3",
        "run-end False 22 ",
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
        {"bad.BIN", {}, 26, {"failure 16 File format error ! FILE ERROR None None None", "run-end False 26 "}},
        {"d.BIN",
         {"--only", "control"},
         2,
         {"failure None the CONTROL section of this file is empty (0 bytes): nothing to write None None None None",
          "run-end False 2 "}},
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
