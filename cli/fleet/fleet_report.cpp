// The report of a run on many units (--report), and the run again of what
// failed (--retry-failed).
#include <QJsonArray>
#include <QJsonDocument>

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

#include "cli/fleet/fleet.h"
#include "cli/render/json_events.h"
#include "cli/ports/port_arg.h"
#include "cli/run/run_events.h"
#include "platform/whole_file.h"

namespace cli {
namespace {

// LoadRetryPlan refuses any file whose "report" and "version" differ from these two values, so
// changing either one makes older reports unusable for --retry-failed.
constexpr const char* kReportKind = "ampflash write report";
constexpr int kReportVersion = 1;

QString Q(const std::string& s) { return QString::fromStdString(s); }
// Gives an empty string for any value that is not a JSON string, so missing or null fields read as
// "".
std::string S(const QJsonValue& v) { return v.toString().toStdString(); }

// Writes each target as its option name, in the order given; TargetsOf reads the same names back.
QJsonArray Targets(const std::vector<int>& targets) {
    QJsonArray a;
    for (int t : targets) a.append(TargetOption(t));
    return a;
}

// An unknown entry is dropped and clears *ok, but reading goes on; *ok is never set true here, so
// the caller starts it at true and checks it after all reads.
std::vector<int> TargetsOf(const QJsonValue& v, bool* ok) {
    std::vector<int> out;
    for (const QJsonValue& t : v.toArray()) {
        const int target = TargetOfJson(t);
        if (target == kNoTarget) *ok = false;
        else out.push_back(target);
    }
    return out;
}

// A negative error and an empty text are written as null, and "where" and "reason" only when the
// run's events held them as objects, so UnitOf can turn each null back into the same default.
QJsonObject UnitJson(const Unit& u) {
    QJsonObject o;
    o["unit"] = Q(u.name);
    o["device"] = Q(u.device);
    o["end"] = Q(u.end);
    o["exit"] = u.exit;
    o["error"] = u.error >= 0 ? QJsonValue(u.error) : QJsonValue(QJsonValue::Null);
    o["text"] = u.text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Q(u.text));
    o["where"] = u.run_end["where"].isObject() ? u.run_end["where"] : QJsonValue(QJsonValue::Null);
    o["reason"] = u.failure["reason"].isObject() ? u.failure["reason"] : QJsonValue(QJsonValue::Null);
    o["chosen"] = Targets(u.targets);
    QJsonArray states;
    for (const TargetState& t : u.states) states.append(TargetStateJson(t));
    o["targets"] = states;
    o["must_include"] = Targets(u.must_include);
    return o;
}

// Mirrors UnitJson: a null error reads back as -1 and a missing exit as -1; run_end and failure
// are rebuilt holding only "where" and "reason", which is all UnitJson writes of them.
Unit UnitOf(const QJsonObject& o, bool* ok) {
    Unit u;
    u.name = S(o["unit"]);
    u.device = S(o["device"]);
    u.end = S(o["end"]);
    u.exit = o["exit"].toInt(-1);
    u.error = o["error"].isNull() ? -1 : o["error"].toInt();
    u.text = S(o["text"]);
    u.targets = TargetsOf(o["chosen"], ok);
    u.must_include = TargetsOf(o["must_include"], ok);
    QJsonObject end;
    end["where"] = o["where"];
    u.run_end = end;
    QJsonObject failure;
    failure["reason"] = o["reason"];
    u.failure = failure;
    // The reason's summary is read only when the reason is an object; otherwise u.reason stays
    // empty.
    if (o["reason"].isObject()) u.reason = S(o["reason"].toObject()["summary"]);
    for (const QJsonValue& v : o["targets"].toArray()) {
        TargetState t;
        if (!ReadTargetState(v.toObject(), &t)) *ok = false;
        u.states.push_back(t);
    }
    // A unit without a name or an end marks the whole report damaged, yet it is still returned and
    // appended by the caller.
    if (u.name.empty() || u.end.empty()) *ok = false;
    return u;
}

}  // namespace

// units_written counts the units that succeeded; units_failed lists the names of all others, in
// the order of `units`.
QJsonObject ReportJson(const FleetRun& run, const std::vector<Unit>& units) {
    QJsonObject o;
    o["report"] = kReportKind;
    o["version"] = kReportVersion;
    o["program"] = Q(std::string("ampflash ") + kProgramVersion);
    o["file"] = Q(run.file);
    o["path"] = Q(run.path);
    o["sha256"] = Q(run.sha256);
    o["model"] = Q(run.model);
    o["rate"] = run.rate;
    o["targets"] = Targets(run.targets);
    o["started"] = Q(run.started);
    o["ended"] = Q(run.ended);
    o["exit"] = run.exit;
    int ok = 0;
    QJsonArray list, failed;
    for (const Unit& u : units) {
        list.append(UnitJson(u));
        if (u.Succeeded()) ++ok;
        else failed.append(Q(u.name));
    }
    o["units_written"] = ok;
    o["units_failed"] = failed;
    o["units"] = list;
    return o;
}

std::string SaveReport(const std::string& path, const QJsonObject& report) {
    const QByteArray bytes = QJsonDocument(report).toJson(QJsonDocument::Indented);
    return platform::WriteFileWhole(path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// Returns "" on success, otherwise a message that starts with the path; on failure `plan` may
// already hold part of what was read.
std::string LoadRetryPlan(const std::string& path, RetryPlan* plan) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": " + std::strerror(errno);
    std::ostringstream text;
    text << in.rdbuf();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text.str()), &error);
    if (!doc.isObject()) return path + ": not a JSON report (" + error.errorString().toStdString() + ")";
    const QJsonObject o = doc.object();
    if (S(o["report"]) != kReportKind || o["version"].toInt() != kReportVersion)
        return path + ": not a report of ampflash write --report";
    bool ok = true;
    plan->file = S(o["file"]);
    plan->path = S(o["path"]);
    plan->sha256 = S(o["sha256"]);
    plan->rate = o["rate"].toInt();
    plan->targets = TargetsOf(o["targets"], &ok);
    for (const QJsonValue& v : o["units"].toArray()) {
        plan->units.push_back(UnitOf(v.toObject(), &ok));
        const Unit& u = plan->units.back();
        // retry holds indexes into plan->units: with units A written and B failed needing
        // [display], retry is {1}.
        if (!u.Succeeded() && !u.must_include.empty()) plan->retry.push_back(plan->units.size() - 1);
    }
    // Checked after every unit is read, so one bad target name anywhere fails the load.
    if (!ok || plan->file.empty() || plan->sha256.empty() || plan->units.empty())
        return path + ": the report is incomplete or damaged";
    for (const Unit& u : plan->units) {
        // A unit that did not complete and yet needs nothing: the report
        // contradicts itself, and "nothing to do" would leave it unwritten.
        const bool all_written =
            !u.states.empty() && std::all_of(u.states.begin(), u.states.end(), [](const TargetState& t) {
                return t.state == app::TargetState::kWritten;
            });
        if (!u.Succeeded() && u.must_include.empty() && !all_written)
            return path + ": the report is inconsistent: unit " + u.name + " ended " + u.end +
                   " but names nothing it must include";
        PortArg port;
        // Each unit's name is used again as its port, so it must still parse as one.
        if (const std::string why = ParsePortArg(u.name, &port); !why.empty())
            return path + ": the report is damaged: unit " + u.name + ": " + why;
    }
    return {};
}

// Example: before chose [display, control], display written and control erased; this run wrote
// control. The states become display written (from before) and control written (from now), so
// nothing from the first run remains to include.
Unit MergeRetry(const Unit& before, const Unit& now) {
    Unit u = now;
    // Every target of the first run, in its order: the state this run left,
    // or the one the earlier run left where this run did not write it.
    u.targets = before.targets;
    // A target neither run reported stays kUntouched; where both did, the later loop makes this
    // run's state win.
    u.states.clear();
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
    // Every target of the first run that is not written is appended after those additions, in the
    // first run's order.
    for (const TargetState& s : u.states)
        if (s.state != app::TargetState::kWritten) u.must_include.push_back(s.target);
    // A run that left no word keeps all it had to do.
    if (now.end == "lost") u.must_include = now.must_include;
    return u;
}

}  // namespace cli
