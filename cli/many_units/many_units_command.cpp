// ampflash write with many ports: the checked copy, one process per unit
// (unit_processes.h), the loop's view of them, the summary, the report.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

#include "app/error_table.h"
#include "cli/base/cli.h"
#include "cli/many_units/many_units.h"
#include "cli/many_units/unit_processes.h"
#include "cli/render/json_events.h"
#include "cli/ports/port_arg.h"
#include "cli/render/progress.h"
#include "cli/run/run_events.h"
#include "cli/run/sections.h"
#include "cli/form/session.h"
#include "cli/base/text.h"

namespace cli {
namespace {

constexpr int kStdout = 1;

// The file's path from the root: a report names the file wherever the retry
// runs from.
std::string AbsolutePath(const std::string& file) {
    std::error_code error;
    const std::filesystem::path p = std::filesystem::absolute(file, error);
    return error ? file : p.lexically_normal().string();
}

// UTC, ISO 8601, to the second: "2026-12-13T05:39:20Z".
std::string Now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

// The units' output as the view sees it.
class UnitsShown final : public UnitSink {
public:
    UnitsShown(const std::string& file, std::vector<Unit>& units, ManyUnitsView& view)
        : file_(file), units_(units), view_(view) {}

    // The whole lines a unit wrote, each event applied to the unit and shown.
    void Output(std::size_t i, std::string* out) override {
        Unit& unit = units_[i];
        std::size_t nl;
        while ((nl = out->find('\n')) != std::string::npos) {
            const std::string line = out->substr(0, nl);
            out->erase(0, nl + 1);
            JsonEvent event;
            if (const std::string why = ReadJsonLine(line, &event); !why.empty()) {
                // Not what a unit writes: said once a line, and the unit's end is
                // judged without it.
                std::fprintf(stderr, "ampflash write: %s: a line the unit wrote was ignored: %s\n", unit.name.c_str(),
                             why.c_str());
                continue;
            }
            // The unit reads the checked copy; its name is the file's.
            if (event.kind == EventKind::kRunStart) event.run_start.file = file_;
            unit.Apply(event);
            view_.Event(unit, event);
        }
    }

    // A unit that ended without its run's end is shown as lost.
    void Ended(std::size_t i, int exit, const std::string& stderr_tail) override {
        Unit& unit = units_[i];
        unit.Gone(exit, stderr_tail);
        if (unit.end == "lost") {
            JsonEvent lost;
            lost.kind = EventKind::kLost;
            lost.lost_text = unit.text;
            lost.lost_exit = unit.exit;
            view_.Event(unit, lost);
        }
    }

    void NotStarted(std::size_t i, const std::string& why) override {
        units_[i].Gone(-1, "cannot start its process: " + why);
    }

    void Tick() override { view_.Tick(platform::clock().Now()); }

private:
    const std::string& file_;
    std::vector<Unit>& units_;
    ManyUnitsView& view_;
};

// Each unit's `ampflash write` reading the checked copy.
std::vector<std::vector<std::string>> UnitArguments(const ManyUnitsArgs& a, const CheckedCopy& copy, int rate,
                                                    const std::vector<Unit>& units) {
    std::vector<std::vector<std::string>> all;
    for (const Unit& u : units) {
        std::vector<std::string> args = {"write", copy.unit_name, "--port", u.name, "--rate", std::to_string(rate),
                                         "--only", updatefile::TargetOptionList(u.targets), "--json"};
        if (!a.wait) args.emplace_back("--no-wait");
        if (a.allow_console) args.emplace_back("--allow-console");
        all.push_back(std::move(args));
    }
    return all;
}

// What the parent checks: the window's FILE SELECT on the copy.
struct Checked {
    int type = 0;
    updatefile::Sections sections;
    int error = -1;
};

Checked CheckCopy(const CheckedCopy& copy, const std::string& file) {
    Checked c;
    Session session;
    session.print_plain_boxes = true;
    if (!session.SelectFile(copy.name, file)) {
        c.error = session.last_error();
        return c;
    }
    TForm1& f = session.form();
    c.type = f.FileType;
    c.sections = updatefile::SectionsOf(f.FileInfo, f.FileType);
    return c;
}

// How a write of many units ends before any unit starts: with --json in
// JSON too, as the run of one unit does.
class EarlyEnd {
public:
    EarlyEnd(bool json, StreamOutput& out) : json_(json), refusal_(out) {}
    int Refused(int code, const std::string& text, int exit) {
        if (json_) refusal_.Refused(code, text, code >= 0 ? Utf8FromAnsi(kErrorTable[code].caption) : "", exit);
        return exit;
    }
    int Refuse(const std::string& why) { return Refused(-1, why, UsageError("write", why)); }
    // A failure with the window's error code prints its box as a run of one
    // unit does, and why under it.
    int Fail(int code, const std::string& why, int exit) {
        if (code >= 0)
            std::fprintf(stderr, "%s: %s\n", Utf8FromAnsi(kErrorTable[code].caption).c_str(),
                         Utf8FromAnsi(kErrorTable[code].text).c_str());
        std::fprintf(stderr, "ampflash write: %s\n", why.c_str());
        return Refused(code, code >= 0 ? Utf8FromAnsi(kErrorTable[code].text) : why, exit);
    }

private:
    bool json_;
    JsonEvents refusal_;
};

// Which units, and the file: from the options, or from the report of the
// run to retry (`plan`). The exit status when the write ends here.
std::optional<int> ChooseUnits(const ManyUnitsArgs& a, EarlyEnd& end, RetryPlan* plan, std::vector<std::string>* ports,
                               std::string* file) {
    if (!a.retry_failed.empty()) {
        if (!ports->empty() || !a.ports_file.empty()) return end.Refuse("--retry-failed takes its ports from the report");
        if (a.only) return end.Refuse("--retry-failed takes what each unit still needs from the report, not --only");
        if (const std::string why = LoadRetryPlan(a.retry_failed, plan); !why.empty())
            return end.Fail(-1, why, kExitFailure);
        // The file as the first run named it, wherever this one runs from.
        if (file->empty()) *file = plan->path.empty() ? plan->file : plan->path;
        if (plan->retry.empty()) {
            if (!a.quiet && !a.json) std::printf("ampflash write: every unit of %s was written: nothing to do\n",
                                                 a.retry_failed.c_str());
            return kExitOk;
        }
        for (std::size_t i : plan->retry) ports->push_back(plan->units[i].name);
    } else {
        if (file->empty()) return end.Refuse("FILE is missing");
        if (!a.ports_file.empty())
            if (const std::string why = ReadPortsFile(a.ports_file, ports); !why.empty()) return end.Refuse(why);
        if (ports->empty()) return end.Refuse("no port given (--port or --ports-file)");
    }
    if (const std::string why = UnitLimitProblem(ports->size()); !why.empty()) return end.Refuse(why);
    if (const std::string same = SamePorts(*ports); !same.empty()) return end.Refuse(same);
    return std::nullopt;
}

// The file: copied once, sealed, checked as FILE SELECT checks it; with a
// retry, the same bytes as the first run's. The exit status when the write
// ends here.
std::optional<int> CopyAndCheck(const ManyUnitsArgs& a, EarlyEnd& end, const std::string& file, const RetryPlan& plan,
                                CheckedCopy* copy, Checked* checked) {
    if (const std::string why = MakeCheckedCopy(file, copy); !why.empty())
        return end.Fail(kErrCanNotOpenFile, why, kExitReportedBase + kErrCanNotOpenFile);
    if (!a.retry_failed.empty() && copy->sha256 != plan.sha256)
        return end.Fail(-1,
                        file + " is not the file " + a.retry_failed +
                            " was made with (its bytes differ): the units would hold programs of two files",
                        kExitUsage);
    *checked = CheckCopy(*copy, file);
    if (checked->type == 0) {
        const int code = checked->error;
        return end.Refused(code, code >= 0 ? Utf8FromAnsi(kErrorTable[code].text) : "the file was not accepted",
                           code >= 0 ? kExitReportedBase + code : kExitFailure);
    }
    return std::nullopt;
}

// One unit a port, each to write `targets`, or with a retry what it still needs.
std::vector<Unit> UnitsOf(const std::vector<std::string>& ports, const std::vector<int>& targets, const ManyUnitsArgs& a,
                          const RetryPlan& plan) {
    std::vector<Unit> units;
    for (const std::string& p : ports) {
        Unit u;
        u.name = p;
        u.targets = targets;
        units.push_back(u);
    }
    if (!a.retry_failed.empty())
        for (std::size_t k = 0; k < plan.retry.size(); ++k) units[k].targets = plan.units[plan.retry[k]].must_include;
    return units;
}

// What shows the units as they run: JSON, nothing, the table on a terminal,
// or plain lines. `json` is the JSON view when it is that one.
std::unique_ptr<ManyUnitsView> MakeView(const ManyUnitsArgs& a, StreamOutput& out, const std::vector<Unit>& units,
                                    ManyUnitsJson** json) {
    struct Silent final : ManyUnitsView {
        void Event(const Unit&, const JsonEvent&) override {}
        void End(const std::vector<Unit>&) override {}
    };
    if (a.json) {
        auto j = std::make_unique<ManyUnitsJson>(out);
        *json = j.get();
        return j;
    }
    if (a.quiet) return std::make_unique<Silent>();
    if (TextProgress::IsTerminal(kStdout))
        return std::make_unique<ManyUnitsTable>(out, units, TextProgress::Columns(kStdout));
    return std::make_unique<ManyUnitsLines>(out, a.verbose);
}

// The summary per unit; with --quiet only the units that failed, on
// standard error.
void ShowSummary(const ManyUnitsArgs& a, StreamOutput& out, const std::vector<Unit>& all) {
    if (!a.quiet && !a.json) {
        std::string text;
        for (const std::string& l : SummaryLines(all)) text += l + "\n";
        out.Write(text);
    } else if (a.quiet) {
        for (const Unit& u : all)
            if (!u.Succeeded())
                std::fprintf(stderr, "ampflash write: %s: %s%s%s\n", u.name.c_str(), u.end.c_str(),
                             u.text.empty() ? "" : ": ", u.text.c_str());
    }
}

}  // namespace

int WriteManyUnits(const ManyUnitsArgs& a) {
    StreamOutput out(kStdout);
    EarlyEnd end(a.json, out);
    RetryPlan plan;
    std::vector<std::string> ports = a.ports;
    std::string file = a.file;
    if (const std::optional<int> exit = ChooseUnits(a, end, &plan, &ports, &file)) return *exit;
    CheckedCopy copy;
    Checked checked;
    if (const std::optional<int> exit = CopyAndCheck(a, end, file, plan, &copy, &checked)) return *exit;
    const std::string model = ModelName(checked.type);
    std::optional<std::set<int>> only = a.only;
    if (!a.retry_failed.empty()) only = std::set<int>(plan.targets.begin(), plan.targets.end());
    const SectionChoice choice = ChooseSections(checked.sections, only, model);
    if (!choice.refusal.empty()) return end.Refuse(choice.refusal);
    std::vector<int> targets;
    for (int t = 0; t < 3; ++t)
        if (choice.chosen[t]) targets.push_back(t);

    ManyUnitsRun run;
    run.file = file;
    run.path = AbsolutePath(file);
    run.sha256 = copy.sha256;
    run.model = model;
    run.rate = a.rate ? a.rate : plan.rate ? plan.rate : kRates[0];
    run.targets = targets;
    run.started = Now();

    std::vector<Unit> units = UnitsOf(ports, targets, a, plan);
    if (!a.quiet && !a.json)
        out.Write("ampflash write: " + std::to_string(units.size()) + (units.size() == 1 ? " unit" : " units") +
                  ", " + updatefile::TargetOptionList(targets) + " of " + file + " at " + std::to_string(run.rate) + "\n");
    ManyUnitsJson* json = nullptr;
    const std::unique_ptr<ManyUnitsView> view = MakeView(a, out, units, &json);

    UnitsShown shown(file, units, *view);
    const int stop_signal = RunUnitProcesses(UnitArguments(a, copy, run.rate, units), copy, shown);
    view->End(units);

    // The report: with a retry, every unit of the first run, the retried
    // ones as they are now.
    std::vector<Unit> all = units;
    if (!a.retry_failed.empty()) {
        all = plan.units;
        for (std::size_t k = 0; k < plan.retry.size(); ++k)
            all[plan.retry[k]] = MergeRetry(plan.units[plan.retry[k]], units[k]);
        run.targets = plan.targets;
    }
    bool all_ok = true;
    for (const Unit& u : units) all_ok = all_ok && u.Succeeded();
    run.exit = stop_signal ? 128 + stop_signal : all_ok ? kExitOk : kExitFailure;
    run.ended = Now();
    const Json report = ReportJson(run, all);
    if (json) json->Summary(report);
    ShowSummary(a, out, all);
    if (!a.report.empty()) {
        if (const std::string why = SaveReport(a.report, report); !why.empty()) {
            std::fprintf(stderr, "ampflash write: the report was not written: %s\n", why.c_str());
            if (run.exit == kExitOk) run.exit = kExitFailure;
        } else if (!a.quiet && !a.json) {
            out.Write("Report: " + a.report + "\n");
            if (!all_ok && !stop_signal)
                out.Write("What is missing, on those units only: ampflash write --retry-failed " + a.report + "\n");
        }
    }
    out.Flush(std::chrono::milliseconds(2000));
    return run.exit;
}

}  // namespace cli
