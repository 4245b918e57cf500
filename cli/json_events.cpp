/*
 * Writes a run's events as compact JSON objects, one per line, each with an "event" name and a
 * "time" in seconds counted from start_. RunStart resets start_, so a run's times count from its
 * run-start; events written before it (Refused, Waiting) count from construction. Progress is
 * thinned by time and by deciles of the transfer, and StepStart resets that thinning for each
 * step. Failure, RunEnd, Refused, Waiting flush the output, waiting at most 500 ms.
 * TargetStateJson and ReasonJson build the nested objects that run-end and failure carry.
 */
#include "cli/json_events.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <cmath>

namespace cli {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Microseconds to seconds as a double: 1500000 gives 1.5.
double Seconds(Micros us) { return static_cast<double>(us) / 1e6; }

}  // namespace

QJsonValue TargetJson(int target) {
    // A negative target or one past the name table is written as null rather than a name.
    if (target < 0 || target >= kTargetCount) return QJsonValue::Null;
    return QString(TargetName(target));
}

JsonEvents::JsonEvents(TextOutput& out) : out_(out), start_(platform::clock().Now()) {}

// A run refused before it began: a failure line, then a run-end line, both stamped with the same
// time t.
void JsonEvents::Refused(int code, const std::string& text, const std::string& caption, int exit) {
    const Micros t = platform::clock().Now();
    QJsonObject f = Event("failure", {}, t);
    // A code below zero means the refusal came from no table entry, so it is null in both events.
    f["code"] = code >= 0 ? QJsonValue(code) : QJsonValue(QJsonValue::Null);
    f["text"] = Q(text);
    f["caption"] = caption.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Q(caption));
    f["target"] = QJsonValue::Null;
    f["step"] = QJsonValue::Null;
    f["block"] = QJsonValue::Null;
    f["reason"] = QJsonValue::Null;
    Emit(f);
    // Nothing of the amplifier was touched.
    QJsonObject end = Event("run-end", {}, t);
    // Empty written, targets and must_include arrays, because nothing was tried; a reader that
    // needs the targets still to do must take them from elsewhere.
    end["completed"] = false;
    end["end"] = "refused";
    end["error"] = code >= 0 ? QJsonValue(code) : QJsonValue(QJsonValue::Null);
    end["signal"] = QJsonValue::Null;
    end["exit"] = exit;
    end["written"] = QJsonArray();
    end["targets"] = QJsonArray();
    end["where"] = QJsonValue::Null;
    end["must_include"] = QJsonArray();
    Emit(end);
    out_.Flush(std::chrono::milliseconds(500));
}

QJsonObject JsonEvents::Event(const char* name, const std::string& unit, Micros t) const {
    QJsonObject o;
    o["event"] = name;
    if (!unit.empty()) o["unit"] = Q(unit);
    // Times are relative to start_, so the first event after RunStart is at 0.
    o["time"] = Seconds(t - start_);
    return o;
}

void JsonEvents::Emit(const QJsonObject& o) {
    out_.Write(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n");
}

void JsonEvents::RunStart(const RunStartEvent& e) {
    // Both the time origin and the progress timer restart here, so a reused object starts each run
    // afresh.
    start_ = e.time;
    last_progress_ = e.time;
    QJsonObject o = Event("run-start", e.unit, e.time);
    o["file"] = Q(e.file);
    o["port"] = Q(e.port);
    o["device"] = Q(e.device);
    o["rate"] = e.rate;
    QJsonArray targets;
    for (int t : e.targets) targets.append(TargetJson(t));
    o["targets"] = targets;
    QJsonObject sections;
    // Every target's section size is listed, including targets this run does not write.
    for (int t = 0; t < kTargetCount; ++t) sections[TargetName(t)] = static_cast<double>(e.sizes[t]);
    o["sections"] = sections;
    QJsonArray left;
    for (const LeftOutSection& l : left_out_) {
        QJsonObject s;
        s["target"] = TargetJson(l.target);
        s["size"] = static_cast<double>(l.size);
        s["why"] = Q(l.why);
        left.append(s);
    }
    o["left_out"] = left;
    Emit(o);
}

void JsonEvents::StepStart(const StepEvent& e) {
    QJsonObject o = Event("step", e.unit, e.time);
    o["target"] = TargetJson(e.target);
    o["step"] = Q(e.step);
    o["status"] = Q(e.status);
    Emit(o);
    last_progress_ = e.time;
    // Each step restarts decile counting, so a new transfer reports its first decile again.
    next_decile_ = 1;
}

void JsonEvents::Progress(const ProgressEvent& e) {
    // A progress event is due when kProgressEvery has passed since the last one, or when a
    // transfer reaches the next decile. A jump over several deciles at once sets next_decile_ one
    // past where it landed, so the skipped ones are never sent.
    bool due = e.time - last_progress_ >= kProgressEvery;
    // A zero-size transfer has no deciles and is paced by time only.
    if (e.transfer && e.size > 0) {
        const int decile = static_cast<int>(e.done * kDeciles / e.size);
        if (decile >= next_decile_) {
            due = true;
            next_decile_ = decile + 1;
        }
    }
    if (!due) return;
    last_progress_ = e.time;
    QJsonObject o = Event("progress", e.unit, e.time);
    o["target"] = TargetJson(e.target);
    o["step"] = Q(e.step);
    o["status"] = Q(e.status);
    o["elapsed"] = Seconds(e.step_elapsed);
    if (e.transfer) {
        o["done"] = static_cast<double>(e.done);
        o["size"] = static_cast<double>(e.size);
        // A zero size is shown as 100 percent; 512 of 2048 bytes gives 25.
        o["percent"] = e.size > 0 ? static_cast<int>(e.done * 100 / e.size) : 100;
        // The rate is rounded to whole bytes per second; zero or below means unknown and is null.
        o["bytes_per_second"] =
            e.bytes_per_second > 0 ? QJsonValue(std::round(e.bytes_per_second)) : QJsonValue(QJsonValue::Null);
        // Rounded to tenths: 12.34 gives 12.3; a negative value means unknown and is null.
        o["seconds_left"] =
            e.seconds_left >= 0 ? QJsonValue(std::round(e.seconds_left * 10) / 10) : QJsonValue(QJsonValue::Null);
    }
    Emit(o);
}

void JsonEvents::LineNote(const LineNoteEvent& e) {
    QJsonObject o = Event("line", e.unit, e.time);
    o["text"] = Q(e.text);
    Emit(o);
}

void JsonEvents::TargetEnd(const TargetEndEvent& e) {
    QJsonObject o = Event("target-end", e.unit, e.time);
    o["target"] = TargetJson(e.target);
    o["size"] = static_cast<double>(e.size);
    o["seconds"] = Seconds(e.elapsed);
    Emit(o);
}

void JsonEvents::Failure(const FailureEvent& e) {
    QJsonObject o = Event("failure", e.unit, e.time);
    o["code"] = e.code;
    o["text"] = Q(e.text);
    o["caption"] = Q(e.caption);
    o["target"] = TargetJson(e.target);
    o["step"] = e.step.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Q(e.step));
    o["status"] = Q(e.status);
    // Block numbers start at 1 here: 0 or below means no block and is null.
    o["block"] = e.block > 0 ? QJsonValue(static_cast<double>(e.block)) : QJsonValue(QJsonValue::Null);
    o["reason"] = e.has_reason ? QJsonValue(ReasonJson(e.reason)) : QJsonValue(QJsonValue::Null);
    Emit(o);
    // The failure line is flushed at once, ahead of whatever the run does next.
    out_.Flush(std::chrono::milliseconds(500));
}

void JsonEvents::RunEnd(const RunEndEvent& e) {
    QJsonObject o = Event("run-end", e.unit, e.time);
    o["completed"] = e.completed;
    o["end"] = Q(e.end);
    o["error"] = e.error >= 0 ? QJsonValue(e.error) : QJsonValue(QJsonValue::Null);
    o["signal"] = e.signal > 0 ? QJsonValue(e.signal) : QJsonValue(QJsonValue::Null);
    o["status"] = Q(e.status);
    o["exit"] = e.exit;
    QJsonArray written;
    for (int t : e.written) written.append(TargetJson(t));
    o["written"] = written;
    QJsonArray targets;
    for (const TargetState& t : e.targets) targets.append(TargetStateJson(t));
    o["targets"] = targets;
    // "where" is an object only when the run stopped in a target; its block is null unless above
    // 0.
    if (e.where_target != kNoTarget) {
        QJsonObject where;
        where["target"] = TargetJson(e.where_target);
        where["step"] = Q(e.where_step);
        where["block"] = e.where_block > 0 ? QJsonValue(static_cast<double>(e.where_block)) : QJsonValue(QJsonValue::Null);
        o["where"] = where;
    } else {
        o["where"] = QJsonValue::Null;
    }
    QJsonArray must;
    for (int t : e.must_include) must.append(TargetJson(t));
    o["must_include"] = must;
    Emit(o);
    out_.Flush(std::chrono::milliseconds(500));
}

void JsonEvents::Waiting(Micros until) {
    const Micros now = platform::clock().Now();
    // A restart time already reached writes nothing.
    if (until <= now) return;
    QJsonObject o = Event("wait", {}, now);
    // Whole tenths of a second: 2345000 µs left gives 23.45, rounded to 23, so 2.3.
    o["seconds"] = std::round(static_cast<double>(until - now) / 1e5) / 10;
    o["text"] = "Waiting for the amplifier to restart ...";
    Emit(o);
    out_.Flush(std::chrono::milliseconds(500));
}

QJsonObject TargetStateJson(const TargetState& t) {
    QJsonObject s;
    s["target"] = TargetJson(t.target);
    s["state"] = Q(t.state);
    s["blocks_acked"] = static_cast<double>(t.blocks_acked);
    s["blocks_total"] = static_cast<double>(t.blocks_total);
    return s;
}

QJsonObject ReasonJson(const PortReason& r) {
    QJsonObject o;
    o["kind"] = Q(r.kind);
    o["device"] = Q(r.device);
    o["summary"] = Q(r.summary);
    o["system"] = Q(r.system);
    // An errno of 0 and an empty hint are written as null rather than as 0 or "".
    o["errno"] = r.error_number != 0 ? QJsonValue(r.error_number) : QJsonValue(QJsonValue::Null);
    o["hint"] = r.hint.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Q(r.hint));
    QJsonArray holders;
    // Each process said to hold the port becomes a {pid, name} object, in the order given.
    for (const auto& [pid, name] : r.holders) {
        QJsonObject h;
        h["pid"] = pid;
        h["name"] = Q(name);
        holders.append(h);
    }
    o["holders"] = holders;
    QJsonArray notes;
    for (const std::string& n : r.notes) notes.append(Q(n));
    o["notes"] = notes;
    return o;
}

}  // namespace cli
