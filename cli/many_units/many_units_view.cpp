// One unit as its JSON lines tell it, and the three views of many units.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>

#include "cli/many_units/many_units.h"
#include "cli/render/json_events.h"
#include "cli/render/progress.h"
#include "cli/run/run_events.h"

namespace cli {
namespace {

// The target's option name and its state, e.g. "<option> partly written (12 of 40 blocks)" when
// partly written, else the state's name.
std::string StateWords(const TargetState& t) {
    std::string s = std::string(TargetOption(t.target)) + " ";
    if (t.state == app::TargetState::kPartlyWritten)
        return s + "partly written (" + std::to_string(t.blocks_acked) + " of " + std::to_string(t.blocks_total) +
               " blocks)";
    return s + app::TargetStateName(t.state);
}

// A step that sends nothing shows its time once it has lasted this long.
constexpr platform::Micros kShowWaitAfter = 1'000'000;

// "s" fitted to `width`: cut, or padded with blanks.
std::string Fit(std::string s, std::size_t width) {
    // "abcdef" at width 4 becomes "abc~"; at width 1 it is cut to "a" with no tilde, at width 0 it
    // is empty; "ab" at width 4 becomes "ab" and two blanks.
    if (s.size() > width) s = width > 1 ? s.substr(0, width - 1) + "~" : s.substr(0, width);
    s.resize(width, ' ');
    return s;
}

}  // namespace

// Folds one JSON event into the unit's state; the table, the plain lines and the summary all read
// from these fields.
void Unit::Apply(const JsonEvent& e) {
    switch (e.kind) {
        case EventKind::kRunStart:
            device = e.run_start.device;
            targets = e.run_start.targets;
            break;
        case EventKind::kStep:
            target = e.step.target;
            step = app::RunStepName(e.step.step);
            status = e.step.status;
            // A new step clears percent, rate and time left, and step_since marks its start so the
            // table can show how long a step without transfer has waited.
            step_since = platform::clock().Now();
            percent = -1;
            bytes_per_second = 0;
            seconds_left = -1;
            break;
        case EventKind::kProgress:
            // Progress without a transfer changes nothing, so percent stays -1 through a wait.
            if (e.progress.transfer) {
                percent = e.progress.Percent();
                bytes_per_second = e.progress.bytes_per_second;
                seconds_left = e.progress.seconds_left;
            }
            break;
        case EventKind::kFailure:
            failure = e.failure;
            error = e.failure.code;
            text = e.failure.text;
            // Cleared when this failure has no reason, so a reason from an earlier failure is not
            // kept.
            reason = e.failure.has_reason ? e.failure.reason.summary : "";
            break;
        case EventKind::kRunEnd: {
            const RunEndEvent& r = e.run_end;
            run_end = r;
            // A run-end that does not say how leaves the end to the process.
            end = r.end == RunOutcome::kNone ? "" : RunOutcomeName(r.end);
            exit = r.exit;
            // An error code from a failure event is kept over the run-end's.
            if (error < 0 && r.error >= 0) error = r.error;
            states = r.targets;
            must_include = r.must_include;
            // A refused run (the console, nothing to write) touched nothing:
            // all of it is still to do.
            if (end == "refused") must_include = targets;
            where.clear();
            // E.g. "<caption>, <step>, block 7"; a block number of 0 or less is left out.
            if (r.where_target != kNoTarget) {
                where = std::string(TargetCaption(r.where_target)) + ", " + app::RunStepName(r.where_step);
                if (r.where_block > 0) where += ", block " + std::to_string(r.where_block);
            }
            break;
        }
        default: break;
    }
}

namespace {

// What a unit's process said of its end: its own error line ("ampflash
// write: ...", before any usage text that follows it), else its last line.
std::string UnitsLastWord(const std::string& stderr_tail) {
    // Example: "x\nampflash write: bad port\nusage..." finds the '\n' at 1, moves to 2 and returns
    // ": bad port"; with no newline after the message, the length passed to substr runs past the
    // end and the rest of the tail is taken. Without such a line the last line is used, and an
    // empty tail gives "".
    std::string tail = stderr_tail;
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    constexpr std::string_view kOwnError = "ampflash write: ";
    std::size_t at = tail.starts_with(kOwnError) ? 0 : tail.find("\n" + std::string(kOwnError));
    if (at != std::string::npos) {
        if (at > 0) ++at;
        return ": " + tail.substr(at + kOwnError.size(), tail.find('\n', at) - at - kOwnError.size());
    }
    if (const std::size_t nl = tail.rfind('\n'); nl != std::string::npos) tail = tail.substr(nl + 1);
    return tail.empty() ? "" : ": " + tail;
}

}  // namespace

void Unit::Gone(int exit_status, const std::string& stderr_tail) {
    // A run-end already gave the end; only a process that ended without one gets here with work to
    // do.
    if (!end.empty()) return;
    // It ended without its last word: a crash, a kill, or a refusal of its
    // command line. Nothing can be said of its flash; all of it is to do.
    end = "lost";
    exit = exit_status;
    if (text.empty()) {
        // Reap passes -1 when the child did not exit normally, which is read as killed. Text from
        // a failure event is kept as it is.
        text = exit_status < 0 ? "the unit's process was killed" : "the unit's process ended with status " +
                                                                        std::to_string(exit_status);
        text += UnitsLastWord(stderr_tail);
    }
    must_include = targets;
}

std::string Unit::StatesText() const {
    std::string s;
    for (const TargetState& t : states) s += (s.empty() ? "" : ", ") + StateWords(t);
    return s;
}


// ---- The table ----

ManyUnitsTable::ManyUnitsTable(TextOutput& out, const std::vector<Unit>& units, int columns)
    : out_(out), units_(units), columns_(columns > 20 ? columns : 80) {}

std::vector<std::string> ManyUnitsTable::Rows(const std::vector<Unit>& units, int columns, platform::Micros now) {
    // The port column is as wide as the longest name, no less than 4 and no more than 30; each row
    // is cut to one less than the terminal's columns, at least 20, and loses trailing blanks.
    std::size_t port_width = 4;
    for (const Unit& u : units) port_width = std::max(port_width, u.name.size());
    port_width = std::min<std::size_t>(port_width, 30);
    const std::size_t width = static_cast<std::size_t>(std::max(columns - 1, 20));
    auto row = [&](const std::string& port, const std::string& target, const std::string& step,
                   const std::string& percent, const std::string& rate, const std::string& left,
                   const std::string& outcome) {
        std::string r = Fit(port, port_width) + "  " + Fit(target, 7) + "  " + Fit(step, 19) + "  " +
                        Fit(percent, 4) + "  " + Fit(rate, 11) + "  " + Fit(left, 5) + "  " + outcome;
        if (r.size() > width) r = Fit(r, width);
        while (!r.empty() && r.back() == ' ') r.pop_back();
        return r;
    };
    std::vector<std::string> rows;
    rows.push_back(row("PORT", "TARGET", "STEP", "%", "RATE", "LEFT", "OUTCOME"));
    for (const Unit& u : units) {
        const bool running = u.end.empty();
        const std::string percent = running && u.percent >= 0 ? std::to_string(u.percent) + "%" : "";
        std::string rate = running && u.bytes_per_second > 0 ? FormatBytes(u.bytes_per_second) + "/s" : "";
        // A wait (a pause, the decoder flash erase: up to 20 s) shows that it lives.
        if (running && u.percent < 0 && u.step_since >= 0 && now - u.step_since >= kShowWaitAfter)
            rate = "waited " + FormatDuration(std::floor(static_cast<double>(now - u.step_since) / 1e6));
        const std::string left = running && u.seconds_left >= 0 ? FormatDuration(u.seconds_left) : "";
        std::string outcome;
        if (running) outcome = u.step.empty() ? "starting" : "running";
        else outcome = u.Succeeded() ? "written" : u.end;
        rows.push_back(row(u.name, TargetOption(u.target), u.step, percent, rate, left, outcome));
        // A unit that did not complete keeps its message and what it left
        // in each target on a line of its own under its row.
        if (!running && !u.Succeeded()) {
            std::string detail = "    " + u.text;
            if (!u.reason.empty()) detail += " (" + u.reason + ")";
            if (!u.states.empty()) detail += " [" + u.StatesText() + "]";
            if (detail.size() > width) detail = Fit(detail, width);
            rows.push_back(detail);
        }
    }
    return rows;
}

void ManyUnitsTable::Draw() {
    std::string screen;
    // Moves the cursor up by the count of rows drawn last time and overwrites them; "\x1b[K"
    // clears what an older, longer row left on each line.
    if (drawn_ > 0) screen += "\r\x1b[" + std::to_string(drawn_) + "A";
    const std::vector<std::string> rows = Rows(units_, columns_);
    for (const std::string& r : rows) screen += r + "\x1b[K\n";
    drawn_ = static_cast<int>(rows.size());
    out_.Write(std::move(screen));
    dirty_ = false;
    last_draw_ = platform::clock().Now();
}

void ManyUnitsTable::Event(const Unit&, const JsonEvent& event) {
    // Any event marks the table for a redraw at the next tick.
    dirty_ = true;
    // An end is drawn at once; the rest at the next tick.
    if (event.kind == EventKind::kRunEnd || event.kind == EventKind::kFailure) Draw();
}

void ManyUnitsTable::Tick(platform::Micros now) {
    // A unit that waits shows its time: the table changes without events.
    const bool waiting = std::any_of(units_.begin(), units_.end(), [](const Unit& u) {
        return u.end.empty() && u.percent < 0 && u.step_since >= 0;
    });
    if ((dirty_ || waiting) && now - last_draw_ >= kRedrawEvery) Draw();
}

// One last draw shows every unit's final row.
void ManyUnitsTable::End(const std::vector<Unit>&) { Draw(); }

// ---- Plain lines ----

ManyUnitsLines::Seen& ManyUnitsLines::Of(const std::string& unit) {
    // A linear search by unit name; an unknown unit is appended. The reference is used only within
    // one Event call, before seen_ can grow again.
    for (Seen& s : seen_)
        if (s.unit == unit) return s;
    seen_.push_back({unit});
    return seen_.back();
}

void ManyUnitsLines::Event(const Unit& u, const JsonEvent& e) {
    const double t = static_cast<double>(e.time) / 1e6;
    Seen& seen = Of(u.name);
    std::string text;
    switch (e.kind) {
        case EventKind::kRunStart:
            text = (u.device == u.name || u.device.empty() ? "" : "-> " + u.device + ", ") + "writing " +
                   updatefile::TargetOptionList(u.targets);
            break;
        case EventKind::kStep:
            text = e.step.status;
            // A new step starts its progress lines from decile 0 again.
            seen.decile = 0;
            break;
        case EventKind::kProgress: {
            const ProgressEvent& p = e.progress;
            // A progress line is printed only when it reaches a higher tenth, or kPlainEvery
            // seconds after the unit's last line; e.g. at 23% (decile 2) with decile 2 already
            // shown, it waits. Progress without a transfer counts as decile 0, so it is printed
            // only by time.
            const int decile = p.transfer ? p.Percent() / 10 : 0;
            if (decile <= seen.decile && t - seen.last_line < kPlainEvery) return;
            seen.decile = std::max(seen.decile, decile);
            text = p.status;
            if (p.transfer) {
                text += " " + std::to_string(p.Percent()) + "% " + FormatBytes(static_cast<double>(p.done)) + " of " +
                        FormatBytes(static_cast<double>(p.size));
                if (u.bytes_per_second > 0) text += ", " + FormatBytes(u.bytes_per_second) + "/s";
                if (u.seconds_left >= 0) text += ", " + FormatDuration(u.seconds_left) + " left";
            } else {
                text += " " + FormatDuration(static_cast<double>(p.step_elapsed) / 1e6);
            }
            break;
        }
        case EventKind::kTargetEnd:
            text = std::string(TargetCaption(e.target_end.target)) + " written (" +
                   FormatBytes(static_cast<double>(e.target_end.size)) + " in " +
                   FormatDuration(static_cast<double>(e.target_end.elapsed) / 1e6) + ")";
            break;
        case EventKind::kFailure:
            text = "failed: " + e.failure.caption + ": " + e.failure.text;
            if (!u.reason.empty()) text += " (" + u.reason + ")";
            break;
        case EventKind::kRunEnd:
            text = u.end == "completed" ? "completed (" + e.run_end.status + ")" : u.end + "; " + u.StatesText();
            break;
        case EventKind::kLost: text = "lost: " + u.text; break;
        case EventKind::kLine:
            // Lines the unit's process wrote are shown only in verbose mode.
            if (!verbose_) return;
            text = e.line.text;
            break;
        default: return;
    }
    // Only a line that is printed restarts the unit's timer for kPlainEvery.
    seen.last_line = t;
    out_.Write(u.name + ": " + text + "\n");
}

void ManyUnitsLines::End(const std::vector<Unit>&) {}

// ---- JSON ----

void ManyUnitsJson::Event(const Unit& u, const JsonEvent& event) {
    // The event is copied to stamp it with the unit's name, leaving the caller's event unchanged.
    JsonEvent e = event;
    e.unit = u.name;
    out_.Write(JsonLine(EventJson(e)) + "\n");
}

// The whole report goes out as one summary event, then output is flushed, waiting up to 2 s.
void ManyUnitsJson::Summary(const Json& report) {
    Json o = report;
    o["event"] = EventKindName(EventKind::kSummary);
    out_.Write(JsonLine(o) + "\n");
    out_.Flush(std::chrono::milliseconds(2000));
}

// ---- The summary ----

std::vector<std::string> SummaryLines(const std::vector<Unit>& units) {
    // The first line reads e.g. "3 of 5 units written; 2 not"; when all succeed the "; ... not"
    // part is left out.
    std::size_t ok = 0, width = 4;
    for (const Unit& u : units) {
        ok += u.Succeeded();
        width = std::max(width, u.name.size());
    }
    std::vector<std::string> lines;
    lines.push_back(std::to_string(ok) + " of " + std::to_string(units.size()) + " units written" +
                    (ok == units.size() ? "" : "; " + std::to_string(units.size() - ok) + " not"));
    // Two blanks, the name fitted to `width` and two more blanks make width + 4, so indented lines
    // start under the end word.
    const std::string indent(width + 4, ' ');
    for (const Unit& u : units) {
        std::string first = "  " + Fit(u.name, width) + "  ";
        if (u.Succeeded()) {
            lines.push_back(first + "written: " + updatefile::TargetOptionList(u.targets));
            continue;
        }
        first += u.end;
        if (!u.where.empty()) first += " at " + u.where;
        if (!u.text.empty()) first += ": " + u.text;
        lines.push_back(first);
        if (!u.reason.empty()) lines.push_back(indent + u.reason);
        if (!u.states.empty()) lines.push_back(indent + u.StatesText());
        if (!u.must_include.empty()) lines.push_back(indent + "a new run must include " + updatefile::TargetOptionList(u.must_include));
    }
    return lines;
}

}  // namespace cli
