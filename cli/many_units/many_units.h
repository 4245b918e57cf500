// ampflash write on many units at once: the same update run on every port
// given, side by side.
//
// The window's code is one window per process (TForm1, Form1, Comm), so each
// unit is one `ampflash write --json` child process, exactly the single-unit
// run, and this process only starts them, reads their JSON lines and shows
// one view of them all. The update file is copied once into something
// nobody can change any more (a sealed memory file on POSIX, a temporary file
// held open read-only with no writer allowed on Windows) and checked from
// there; every child is handed that copy (unit_processes.h), so each unit
// writes the very bytes that were checked.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/render/json_events.h"
#include "cli/render/output.h"
#include "cli/run/run_events.h"
#include "platform/clock.h"

namespace cli {

// ---- The ports ----

// The ports of a ports file: one a line; blank lines and everything from a
// '#' on are ignored; surrounding blanks trimmed.
std::vector<std::string> ParsePortsFile(const std::string& text);
struct PortLine {
    int line = 0;  // from 1
    std::string port;
};
std::vector<PortLine> PortsFileLines(const std::string& text);

// Reads the ports file `path` and appends its ports to *ports, each checked
// as --port checks it. "" or why not: the file cannot be read, names no port,
// or a line (named by its number) is no port.
std::string ReadPortsFile(const std::string& path, std::vector<std::string>* ports);

// At most this many units in one run, unless AMPFLASH_MAX_UNITS says more:
// each unit is a process of its own, and a ports file of thousands of lines
// must not start thousands of them.
constexpr std::size_t kDefaultMaxUnits = 64;
constexpr const char* kMaxUnitsVariable = "AMPFLASH_MAX_UNITS";
// "" when `units` units may run at once; else why not, with the limit and
// how to raise it.
std::string UnitLimitProblem(std::size_t units);

// What a port name stands for, as comparable keys: a device's number for a
// character device (so a path and a /dev/serial/by-id link are one), every
// address of an rfc2217:// host with its port (so "localhost:4001" and
// "127.0.0.1:4001" are one), the name of a sim: amplifier. COMn stands for
// what it maps to. Two ports are the same device when their keys meet. On
// Windows a COM port's number is its key (COM7 and \\.\COM7 are one), and an
// rfc2217:// host is compared by its name as given.
std::vector<std::string> PortKeys(const std::string& port);

// "" when no two ports are the same device; else the sentence that says
// which two are.
std::string SamePorts(const std::vector<std::string>& ports);

// ---- One unit as its JSON lines tell it ----

struct Unit {
    std::string name;    // the port as given
    std::string device;  // what it stands for (from run-start)
    std::vector<int> targets;  // what this unit is to write
    // Now: the target, step, status and figures of the latest event.
    int target = -1;
    std::string step, status;
    int percent = -1;
    double bytes_per_second = 0;
    double seconds_left = -1;
    platform::Micros step_since = -1;  // when its step began, on this process's clock
    // Its end: "" while it runs; "completed", "failed", "interrupted",
    // "refused", or "lost" (the child ended without saying how).
    std::string end;
    int exit = -1;
    int error = -1;
    std::string text;    // the failure's message
    std::string reason;  // why its port failed, one line; "" when none did
    FailureEvent failure;  // its failure as told (the reason kept for the report)
    RunEndEvent run_end;   // its run-end as told (where it ended)
    std::vector<TargetState> states;  // each of its targets, at the end
    std::vector<int> must_include;
    std::string where;   // "CONTROL, send-program, block 12"

    // Takes one of the unit's JSON events.
    void Apply(const JsonEvent& event);
    // The child is gone with `exit` (-1: killed) and nothing more will come;
    // `stderr_tail` is what it last said there.
    void Gone(int exit_status, const std::string& stderr_tail);
    bool Succeeded() const { return end == "completed"; }
    // Each of its targets and what it holds: "display written, control
    // partly written (11 of 129 blocks), decoder untouched".
    std::string StatesText() const;
};

// ---- The view ----

class ManyUnitsView {
public:
    virtual ~ManyUnitsView() = default;
    // `u` has just taken `event` (which names no unit).
    virtual void Event(const Unit& u, const JsonEvent& event) = 0;
    // Called at least every kTick while units run.
    virtual void Tick(platform::Micros) {}
    // Every unit has ended.
    virtual void End(const std::vector<Unit>& units) = 0;
    static constexpr platform::Micros kTick = 250'000;
};

// On a terminal: a header and one row per unit, redrawn in place at most
// every kRedrawEvery; a unit that ended keeps its row with its outcome, and
// one that did not complete a second line with its message and the state of
// each of its targets.
class ManyUnitsTable final : public ManyUnitsView {
public:
    ManyUnitsTable(TextOutput& out, const std::vector<Unit>& units, int columns);
    void Event(const Unit& u, const JsonEvent& event) override;
    void Tick(platform::Micros now) override;
    void End(const std::vector<Unit>& units) override;
    // The header and the rows, each at most `columns` - 1 wide (so that no
    // line wraps and the table can be redrawn over itself). A step that
    // sends nothing (a pause, the decoder flash erase) shows the time it
    // has waited by `now`.
    static std::vector<std::string> Rows(const std::vector<Unit>& units, int columns,
                                         platform::Micros now = platform::clock().Now());
    static constexpr platform::Micros kRedrawEvery = 500'000;

private:
    void Draw();
    TextOutput& out_;
    const std::vector<Unit>& units_;
    int columns_;
    int drawn_ = 0;  // rows on the screen to go back over
    bool dirty_ = true;
    platform::Micros last_draw_ = 0;
};

// Anywhere else: plain lines "UNIT: ...", when a step starts, at every 10 %
// of a section, at least every kPlainEvery while a step lasts, and at each
// program written, failure and end.
class ManyUnitsLines final : public ManyUnitsView {
public:
    ManyUnitsLines(TextOutput& out, bool verbose) : out_(out), verbose_(verbose) {}
    void Event(const Unit& u, const JsonEvent& event) override;
    void End(const std::vector<Unit>& units) override;
    static constexpr double kPlainEvery = 8.0;  // seconds of a unit's run

private:
    struct Seen {
        std::string unit;
        double last_line = 0;
        int decile = 0;
    };
    Seen& Of(const std::string& unit);
    TextOutput& out_;
    bool verbose_;
    std::vector<Seen> seen_;
};

// --json: every unit's events as they come, each with its "unit"; at the
// end one "summary" object, the report.
class ManyUnitsJson final : public ManyUnitsView {
public:
    explicit ManyUnitsJson(TextOutput& out) : out_(out) {}
    void Event(const Unit& u, const JsonEvent& event) override;
    void End(const std::vector<Unit>&) override {}
    void Summary(const Json& report);

private:
    TextOutput& out_;
};

// The summary for a person: a line of counts, then one line per unit (and a
// second for a unit that did not complete: its targets' states and what a
// new run must include).
std::vector<std::string> SummaryLines(const std::vector<Unit>& units);

// ---- The report ----

struct ManyUnitsRun {
    std::string file;    // as given
    std::string path;    // the same from the root
    std::string sha256;  // of the checked bytes
    std::string model;
    int rate = 0;
    std::vector<int> targets;  // chosen from the file
    std::string started, ended;  // UTC, ISO 8601
    int exit = 0;
};

Json ReportJson(const ManyUnitsRun& run, const std::vector<Unit>& units);
// Reads a report back; "" or why it is none.
std::string ReadReport(const Json& o, ManyUnitsRun* run, std::vector<Unit>* units);
// Writes `report` to `path` whole or not at all (WriteFileWhole). "" or why
// not.
std::string SaveReport(const std::string& path, const Json& report);

// What --retry-failed REPORT runs: the units that did not complete, each
// with only the targets it still needs.
struct RetryPlan {
    std::string file, path, sha256;  // path: "" in a report that has none
    int rate = 0;
    std::vector<int> targets;     // of the first run
    std::vector<Unit> units;      // every unit of the report, as it ended
    std::vector<std::size_t> retry;  // indexes into units: those to run again
};
// "" or why the report cannot be used.
std::string LoadRetryPlan(const std::string& path, RetryPlan* plan);
// A retried unit's end laid over its earlier one: targets it did not write
// this time keep their earlier state, and what it must include is what is
// still not written.
Unit MergeRetry(const Unit& before, const Unit& now);

// ---- The command ----

struct ManyUnitsArgs {
    std::string file;
    std::vector<std::string> ports;
    std::string ports_file;
    int rate = 0;  // 0: not given
    std::optional<std::set<int>> only;
    bool quiet = false, verbose = false, json = false;
    bool wait = true, allow_console = false;
    std::string report, retry_failed;
};

int WriteManyUnits(const ManyUnitsArgs& a);

}  // namespace cli
