// One unit as its JSON lines tell it, and the three views of many units.
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>

#include "cli/fleet/fleet.h"
#include "cli/render/json_events.h"
#include "cli/render/progress.h"
#include "cli/run/run_events.h"

namespace cli {
namespace {

// A value that is not a string (absent key, null, number) gives an empty string, so missing fields
// read as "".
std::string S(const QJsonValue& v) { return v.toString().toStdString(); }

// The target's option name, then its state; a partly written target also tells its blocks, as in
// "partly written (12 of 40 blocks)".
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
    // A cut ends in "~" to show it: Fit("abcdef", 4) gives "abc~". Widths 0 and 1 just truncate.
    // Fit("ab", 4) gives "ab  " through the resize below.
    if (s.size() > width) s = width > 1 ? s.substr(0, width - 1) + "~" : s.substr(0, width);
    s.resize(width, ' ');
    return s;
}

}  // namespace

// Folds one event line into the unit's fields; an event name not listed here changes nothing.
void Unit::Apply(const QJsonObject& e) {
    const std::string event = S(e["event"]);
    if (event == "run-start") {
        device = S(e["device"]);
        // Cleared so a second run-start replaces the target list instead of adding to it.
        targets.clear();
        for (const QJsonValue& t : e["targets"].toArray()) targets.push_back(TargetOfJson(t));
    } else if (event == "step") {
        target = TargetOfJson(e["target"]);
        step = S(e["step"]);
        status = S(e["status"]);
        // A new step starts the wait clock, and -1 marks percent and time left as unknown until a
        // transfer's progress arrives.
        step_since = platform::clock().Now();
        percent = -1;
        bytes_per_second = 0;
        seconds_left = -1;
    } else if (event == "progress") {
        // Only a transfer's progress carries "percent"; any other progress keeps percent at -1, so
        // the table goes on showing the waited time.
        if (e.contains("percent")) {
            percent = e["percent"].toInt();
            bytes_per_second = e["bytes_per_second"].toDouble();
            seconds_left = e["seconds_left"].isNull() ? -1 : e["seconds_left"].toDouble();
        }
    } else if (event == "failure") {
        failure = e;
        // A null code is kept as -1, the same "none" that run-end's error is tested against below.
        error = e["code"].isNull() ? -1 : e["code"].toInt();
        text = S(e["text"]);
        const QJsonObject r = e["reason"].toObject();
        // An absent or null reason gives an empty object, hence an empty summary.
        reason = r.isEmpty() ? "" : S(r["summary"]);
    } else if (event == "run-end") {
        run_end = e;
        end = S(e["end"]);
        exit = e["exit"].toInt();
        // A code from a failure event wins; run-end's error fills in only when no failure gave
        // one.
        if (error < 0 && !e["error"].isNull()) error = e["error"].toInt();
        states.clear();
        for (const QJsonValue& v : e["targets"].toArray()) {
            TargetState t;
            // Entries that ReadTargetState rejects are dropped, not kept as blanks.
            if (ReadTargetState(v.toObject(), &t)) states.push_back(t);
        }
        must_include.clear();
        for (const QJsonValue& t : e["must_include"].toArray()) must_include.push_back(TargetOfJson(t));
        // A refused run (the console, nothing to write) touched nothing: all
        // of it is still to do.
        if (end == "refused") must_include = targets;
        const QJsonObject w = e["where"].toObject();
        where.clear();
        if (!w.isEmpty()) {
            where = std::string(TargetCaption(TargetOfJson(w["target"]))) + ", " + S(w["step"]);
            if (!w["block"].isNull()) where += ", block " + std::to_string(w["block"].toInt());
        }
    }
}

namespace {

// What a unit's process said of its end: its own error line ("ampflash
// write: ...", before any usage text that follows it), else its last line.
std::string UnitsLastWord(const std::string& stderr_tail) {
    // Trailing newlines are dropped first, so the last line is never empty.
    std::string tail = stderr_tail;
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    constexpr std::string_view kOwnError = "ampflash write: ";
    // The prefix counts only at the start of the text or right after a newline.
    std::size_t at = tail.starts_with(kOwnError) ? 0 : tail.find("\n" + std::string(kOwnError));
    if (at != std::string::npos) {
        // A match after a newline points at that newline; this moves to the prefix itself.
        if (at > 0) ++at;
        // Takes the rest of that one line; with no newline after it, find gives npos and substr
        // stops at the end. "x\nPREFIX no port\nusage" gives ": no port".
        return ": " + tail.substr(at + kOwnError.size(), tail.find('\n', at) - at - kOwnError.size());
    }
    // With no such line, the last line stands for the process's last word.
    if (const std::size_t nl = tail.rfind('\n'); nl != std::string::npos) tail = tail.substr(nl + 1);
    return tail.empty() ? "" : ": " + tail;
}

}  // namespace

// Called when the unit's process has ended; a unit whose run-end already came keeps that end.
void Unit::Gone(int exit_status, const std::string& stderr_tail) {
    if (!end.empty()) return;
    // It ended without its last word: a crash, a kill, or a refusal of its
    // command line. Nothing can be said of its flash; all of it is to do.
    end = "lost";
    exit = exit_status;
    // A message from an earlier failure event is kept; the process's own words are only a
    // fallback. A negative status is read as a kill.
    if (text.empty()) {
        text = exit_status < 0 ? "the unit's process was killed" : "the unit's process ended with status " +
                                                                        std::to_string(exit_status);
        text += UnitsLastWord(stderr_tail);
    }
    // Nothing of the flash can be known, so every target of the run is to do again.
    must_include = targets;
}

std::string Unit::StatesText() const {
    std::string s;
    for (const TargetState& t : states) s += (s.empty() ? "" : ", ") + StateWords(t);
    return s;
}


// ---- The table ----

FleetTable::FleetTable(TextOutput& out, const std::vector<Unit>& units, int columns)
    : out_(out), units_(units), columns_(columns > 20 ? columns : 80) {}

std::vector<std::string> FleetTable::Rows(const std::vector<Unit>& units, int columns, platform::Micros now) {
    // The port column is as wide as the widest name, at least 4 so "PORT" fits, at most 30.
    std::size_t port_width = 4;
    for (const Unit& u : units) port_width = std::max(port_width, u.name.size());
    port_width = std::min<std::size_t>(port_width, 30);
    // One column less than the screen, never below 20: 80 columns give 79.
    const std::size_t width = static_cast<std::size_t>(std::max(columns - 1, 20));
    auto row = [&](const std::string& port, const std::string& target, const std::string& step,
                   const std::string& percent, const std::string& rate, const std::string& left,
                   const std::string& outcome) {
        std::string r = Fit(port, port_width) + "  " + Fit(target, 7) + "  " + Fit(step, 19) + "  " +
                        Fit(percent, 4) + "  " + Fit(rate, 11) + "  " + Fit(left, 5) + "  " + outcome;
        // A row wider than the screen is cut with "~", then blanks left by padding are trimmed.
        if (r.size() > width) r = Fit(r, width);
        while (!r.empty() && r.back() == ' ') r.pop_back();
        return r;
    };
    std::vector<std::string> rows;
    rows.push_back(row("PORT", "TARGET", "STEP", "%", "RATE", "LEFT", "OUTCOME"));
    for (const Unit& u : units) {
        // A unit with no end yet is running; percent, rate and time left are shown only then.
        const bool running = u.end.empty();
        const std::string percent = running && u.percent >= 0 ? std::to_string(u.percent) + "%" : "";
        std::string rate = running && u.bytes_per_second > 0 ? FormatBytes(u.bytes_per_second) + "/s" : "";
        // A wait (a pause, the decoder flash erase: up to 20 s) shows that it lives.
        if (running && u.percent < 0 && u.step_since >= 0 && now - u.step_since >= kShowWaitAfter)
            rate = "waited " + FormatDuration(std::floor(static_cast<double>(now - u.step_since) / 1e6));
        const std::string left = running && u.seconds_left >= 0 ? FormatDuration(u.seconds_left) : "";
        std::string outcome;
        // A running unit that has not yet begun a step is "starting".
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

// Redraws over the previous table: the cursor goes up by the rows drawn last time, and each row
// ends with ESC[K, which clears what is left of the older line.
void FleetTable::Draw() {
    std::string screen;
    // Nothing to move over on the first draw.
    if (drawn_ > 0) screen += "\r\x1b[" + std::to_string(drawn_) + "A";
    const std::vector<std::string> rows = Rows(units_, columns_);
    for (const std::string& r : rows) screen += r + "\x1b[K\n";
    drawn_ = static_cast<int>(rows.size());
    out_.Write(std::move(screen));
    dirty_ = false;
    // Tick measures its redraw interval from here.
    last_draw_ = platform::clock().Now();
}

// Any event marks the table stale; run-end and failure are drawn at once, so an ending is never
// held back to a tick.
void FleetTable::Event(const Unit&, const QJsonObject& event) {
    dirty_ = true;
    // An end is drawn at once; the rest at the next tick.
    const std::string name = S(event["event"]);
    if (name == "run-end" || name == "failure") Draw();
}

void FleetTable::Tick(platform::Micros now) {
    // A unit that waits shows its time: the table changes without events.
    const bool waiting = std::any_of(units_.begin(), units_.end(), [](const Unit& u) {
        return u.end.empty() && u.percent < 0 && u.step_since >= 0;
    });
    // At most one redraw per kRedrawEvery, and then only when something changed or a wait clock is
    // running.
    if ((dirty_ || waiting) && now - last_draw_ >= kRedrawEvery) Draw();
}

// Draws the final state, even if it is not stale.
void FleetTable::End(const std::vector<Unit>&) { Draw(); }

// ---- Plain lines ----

FleetLines::Seen& FleetLines::Of(const std::string& unit) {
    // Linear search by name; a unit seen for the first time gets a fresh record. The reference
    // stays valid only until a later call adds a unit.
    for (Seen& s : seen_)
        if (s.unit == unit) return s;
    seen_.push_back({unit});
    return seen_.back();
}

// Writes at most one "name: text" line per event; events with nothing to say return before
// touching last_line.
void FleetLines::Event(const Unit& u, const QJsonObject& e) {
    const std::string event = S(e["event"]);
    const double t = e["time"].toDouble();
    Seen& seen = Of(u.name);
    std::string text;
    if (event == "run-start") {
        // The device is shown only when it is known and differs from the unit's name.
        text = (u.device == u.name || u.device.empty() ? "" : "-> " + u.device + ", ") + "writing " +
               updatefile::TargetOptionList(u.targets);
    } else if (event == "step") {
        text = S(e["status"]);
        // A new step starts its deciles from 0 again.
        seen.decile = 0;
    } else if (event == "progress") {
        const bool transfer = e.contains("percent");
        const int decile = transfer ? e["percent"].toInt() / 10 : 0;
        // A transfer prints on reaching a new tens of percent, or after kPlainEvery seconds: with
        // decile 3 seen, 37% is skipped but 41% prints. Other progress has decile 0, so only time
        // prints it.
        if (decile <= seen.decile && t - seen.last_line < kPlainEvery) return;
        // Kept as the highest decile so far, so a lower percent never prints again by decile.
        seen.decile = std::max(seen.decile, decile);
        text = S(e["status"]);
        if (transfer) {
            text += " " + std::to_string(e["percent"].toInt()) + "% " + FormatBytes(e["done"].toDouble()) + " of " +
                    FormatBytes(e["size"].toDouble());
            if (u.bytes_per_second > 0) text += ", " + FormatBytes(u.bytes_per_second) + "/s";
            if (u.seconds_left >= 0) text += ", " + FormatDuration(u.seconds_left) + " left";
        } else {
            text += " " + FormatDuration(e["elapsed"].toDouble());
        }
    } else if (event == "target-end") {
        text = std::string(TargetCaption(TargetOfJson(e["target"]))) + " written (" + FormatBytes(e["size"].toDouble()) +
               " in " + FormatDuration(e["seconds"].toDouble()) + ")";
    } else if (event == "failure") {
        text = "failed: " + S(e["caption"]) + ": " + S(e["text"]);
        if (!u.reason.empty()) text += " (" + u.reason + ")";
    } else if (event == "run-end") {
        text = u.end == "completed" ? "completed (" + S(e["status"]) + ")" : u.end + "; " + u.StatesText();
    } else if (event == "lost") {
        text = "lost: " + u.text;
    } else if (event == "line" && verbose_) {
        text = S(e["text"]);
    } else {
        return;
    }
    // Only written lines restart the timer that paces progress lines.
    seen.last_line = t;
    out_.Write(u.name + ": " + text + "\n");
}

void FleetLines::End(const std::vector<Unit>&) {}

// ---- JSON ----

void FleetJson::Event(const Unit& u, const QJsonObject& event) {
    QJsonObject o = event;
    // The unit's name is added to each forwarded event, replacing any "unit" the event already
    // had.
    o["unit"] = QString::fromStdString(u.name);
    out_.Write(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n");
}

void FleetJson::Summary(const QJsonObject& report) {
    QJsonObject o = report;
    o["event"] = "summary";
    out_.Write(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n");
    // After the summary, output is flushed, waiting at most 2 s.
    out_.Flush(std::chrono::milliseconds(2000));
}

// ---- The summary ----

std::vector<std::string> SummaryLines(const std::vector<Unit>& units) {
    // The name column is at least 4 wide; Succeeded() counts as 1 toward ok.
    std::size_t ok = 0, width = 4;
    for (const Unit& u : units) {
        ok += u.Succeeded();
        width = std::max(width, u.name.size());
    }
    std::vector<std::string> lines;
    // Three units, two written, read "2 of 3 units written; 1 not".
    lines.push_back(std::to_string(ok) + " of " + std::to_string(units.size()) + " units written" +
                    (ok == units.size() ? "" : "; " + std::to_string(units.size() - ok) + " not"));
    // Two spaces, the name column and two more, so detail lines start under the unit's text.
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
