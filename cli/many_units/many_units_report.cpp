// The report of a run on many units (--report), and the run again of what
// failed (--retry-failed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cli/base/cli.h"

#include "cli/many_units/many_units.h"
#include "cli/render/json_events.h"
#include "cli/ports/port_arg.h"
#include "cli/run/run_events.h"
#include "platform/whole_file.h"

namespace cli {
namespace {

// ReadReport turns away any document whose "report" or "version" differs from these two, and
// LoadRetryPlan tells that case apart from damage by the "not a report" text it returns.
constexpr const char* kReportKind = "ampflash write report";
constexpr int kReportVersion = 1;

// Writes the field names UnitOf reads back: "chosen" holds the unit's targets and "targets" its
// per-target states; an error below zero, an empty text and a failure without a reason become
// null.
Json UnitJson(const Unit& u) {
    Json o;
    o["unit"] = u.name;
    o["device"] = u.device;
    o["end"] = u.end;
    o["exit"] = u.exit;
    o["error"] = u.error >= 0 ? Json(u.error) : Json(nullptr);
    o["text"] = u.text.empty() ? Json(nullptr) : Json(u.text);
    o["where"] = WhereJson(u.run_end);
    o["reason"] = u.failure.has_reason ? ReasonJson(u.failure.reason) : Json(nullptr);
    o["chosen"] = TargetsJson(u.targets);
    Json states = Json::array();
    for (const TargetState& t : u.states) states.push_back(TargetStateJson(t));
    o["targets"] = states;
    o["must_include"] = TargetsJson(u.must_include);
    return o;
}

// "" or why `o` is no unit of a report.
std::string UnitOf(const Json& o, Unit* u) {
    // JsonFields gathers every problem in `why`, which is the result; the fields are still read
    // after a failure, so `u` is filled as far as it goes.
    std::string why;
    JsonFields f(o, &why);
    u->name = f.String("unit", true);
    u->device = f.String("device");
    u->end = f.String("end", true);
    u->exit = static_cast<int>(f.Integer("exit", false, -1));
    u->error = static_cast<int>(f.Integer("error", false, -1));
    u->text = f.String("text");
    u->targets = f.Targets("chosen");
    u->must_include = f.Targets("must_include");
    if (const Json* where = f.Object("where"))
        if (const std::string w = ReadWhere(*where, &u->run_end); !w.empty()) f.Fail("\"where\": " + w);
    if (const Json* reason = f.Object("reason")) {
        std::string r;
        JsonFields rf(*reason, &r);
        // has_reason is set before the reason is read, so a reason object with a bad field still
        // marks the unit as having one; u->reason mirrors the summary, as Unit::Apply does for a
        // failure event.
        u->failure.has_reason = true;
        u->failure.reason = ReadReason(rf);
        u->reason = u->failure.reason.summary;
        if (!r.empty()) f.Fail("\"reason\": " + r);
    }
    if (const Json* targets = f.Array("targets")) {
        for (const Json& v : *targets) {
            TargetState t;
            if (const std::string w = ReadTargetState(v, &t); !w.empty()) f.Fail(w);
            // A state that failed to read is kept too, after its failure is recorded, so the
            // states keep the report's order and count.
            u->states.push_back(t);
        }
    }
    // Checked only when nothing failed before, so `why` keeps the earlier, more precise message.
    if (f.ok() && (u->name.empty() || u->end.empty())) f.Fail("a unit without its name or its end");
    return why;
}

}  // namespace

// units_written counts the units whose Succeeded() holds; units_failed names every other unit in
// the order of `units`, and "units" lists them all.
Json ReportJson(const ManyUnitsRun& run, const std::vector<Unit>& units) {
    Json o;
    o["report"] = kReportKind;
    o["version"] = kReportVersion;
    o["program"] = std::string("ampflash ") + kProgramVersion;
    o["file"] = run.file;
    o["path"] = run.path;
    o["sha256"] = run.sha256;
    o["model"] = run.model;
    o["rate"] = run.rate;
    o["targets"] = TargetsJson(run.targets);
    o["started"] = run.started;
    o["ended"] = run.ended;
    o["exit"] = run.exit;
    int ok = 0;
    Json list = Json::array(), failed = Json::array();
    for (const Unit& u : units) {
        list.push_back(UnitJson(u));
        if (u.Succeeded()) ++ok;
        else failed.push_back(u.name);
    }
    o["units_written"] = ok;
    o["units_failed"] = failed;
    o["units"] = list;
    return o;
}

std::string ReadReport(const Json& o, ManyUnitsRun* run, std::vector<Unit>* units) {
    std::string why;
    JsonFields f(o, &why);
    // Returns before any other field is read, with the exact text LoadRetryPlan looks for.
    if (f.String("report") != kReportKind || f.Integer("version") != kReportVersion)
        return "not a report of ampflash write --report";
    run->file = f.String("file", true);
    run->path = f.String("path");
    run->sha256 = f.String("sha256", true);
    run->model = f.String("model");
    run->rate = static_cast<int>(f.Integer("rate"));
    run->targets = f.Targets("targets");
    run->started = f.String("started");
    run->ended = f.String("ended");
    run->exit = static_cast<int>(f.Integer("exit"));
    if (const Json* list = f.Array("units")) {
        for (const Json& v : *list) {
            Unit u;
            // A unit that fails to read is still pushed, so `units` keeps the report's count; its
            // problem is recorded with the prefix "a unit: ".
            if (const std::string w = UnitOf(v, &u); !w.empty()) f.Fail("a unit: " + w);
            units->push_back(std::move(u));
        }
    }
    if (f.ok() && (run->file.empty() || run->sha256.empty())) f.Fail("no file or no checksum");
    if (f.ok() && units->empty()) f.Fail("it names no unit");
    return why;
}

// The report as indented JSON, written whole; "" or the reason the write failed.
std::string SaveReport(const std::string& path, const Json& report) {
    return platform::WriteFileWhole(path, JsonIndented(report));
}

// Reads the file, parses it, checks it with ReadReport, copies the run's fields into `plan` and
// lists in plan->retry the index of each unit that did not succeed and still has something it must
// include; then every unit is checked. "" or a message that starts with the path.
std::string LoadRetryPlan(const std::string& path, RetryPlan* plan) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": " + std::strerror(errno);
    std::ostringstream text;
    text << in.rdbuf();
    Json o;
    if (const std::string why = ParseJson(text.str(), &o); !why.empty() || !o.is_object())
        return path + ": not a JSON report (" + (why.empty() ? "not a JSON object" : why) + ")";
    ManyUnitsRun run;
    std::vector<Unit> units;
    const std::string why = ReadReport(o, &run, &units);
    if (why.starts_with("not a report")) return path + ": " + why;
    if (!why.empty()) return path + ": the report is incomplete or damaged (" + why + ")";
    plan->file = run.file;
    plan->path = run.path;
    plan->sha256 = run.sha256;
    plan->rate = run.rate;
    plan->targets = run.targets;
    plan->units = std::move(units);
    // plan->retry holds indexes into plan->units rather than copies, so the units stay in the
    // report's order.
    for (std::size_t i = 0; i < plan->units.size(); ++i) {
        const Unit& u = plan->units[i];
        if (!u.Succeeded() && !u.must_include.empty()) plan->retry.push_back(i);
    }
    for (const Unit& u : plan->units) {
        // A unit that did not complete and yet needs nothing: the report
        // contradicts itself, and "nothing to do" would leave it unwritten.
        const bool all_written =
            !u.states.empty() && std::all_of(u.states.begin(), u.states.end(), [](const TargetState& t) {
                return t.state == app::TargetState::kWritten;
            });
        // For example, a unit that ended "failed" with an empty must_include and states A written
        // and B partly written is inconsistent; the same unit with both states written is not,
        // since nothing is left to write.
        if (!u.Succeeded() && u.must_include.empty() && !all_written)
            return path + ": the report is inconsistent: unit " + u.name + " ended " + u.end +
                   " but names nothing it must include";
        // Each unit's name must parse with ParsePortArg; a name it refuses makes the whole report
        // damaged.
        PortArg port;
        if (const std::string why = ParsePortArg(u.name, &port); !why.empty())
            return path + ": the report is damaged: unit " + u.name + ": " + why;
    }
    return {};
}

// Starts from this run's unit and rebuilds targets, states and must_include. Example:
// before.targets {A, B} with A written and B partly written; this run writes B, so the merged
// states are A written and B written, and must_include holds only what this run added outside {A,
// B}.
Unit MergeRetry(const Unit& before, const Unit& now) {
    Unit u = now;
    // Every target of the first run, in its order: the state this run left,
    // or the one the earlier run left where this run did not write it.
    u.targets = before.targets;
    u.states.clear();
    // The state this run left wins over the earlier run's, because its loop runs second; a target
    // neither run reports stays untouched.
    for (int t : before.targets) {
        TargetState state{t, app::TargetState::kUntouched};
        for (const TargetState& s : before.states)
            if (s.target == t) state = s;
        for (const TargetState& s : now.states)
            if (s.target == t) state = s;
        u.states.push_back(state);
    }
    u.must_include.clear();
    // What this run added to what it must include (DISPLAY, whose break ends
    // a relay it left open) comes first.
    for (int t : now.must_include)
        if (std::find(before.targets.begin(), before.targets.end(), t) == before.targets.end())
            u.must_include.push_back(t);
    for (const TargetState& s : u.states)
        if (s.state != app::TargetState::kWritten) u.must_include.push_back(s.target);
    // A run that left no word keeps all it had to do.
    if (now.end == "lost") u.must_include = now.must_include;
    return u;
}

}  // namespace cli
