#include "cli/render/json_events.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace cli {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

double Seconds(Micros us) { return static_cast<double>(us) / 1e6; }

}  // namespace

QJsonValue TargetJson(int target) {
    if (target < 0 || target >= kTargetCount) return QJsonValue::Null;
    return QString(TargetOption(target));
}

JsonEvents::JsonEvents(TextOutput& out) : out_(out), start_(platform::clock().Now()) {}

void JsonEvents::Refused(int code, const std::string& text, const std::string& caption, int exit) {
    const Micros t = platform::clock().Now();
    QJsonObject f = Event("failure", {}, t);
    f["code"] = code >= 0 ? QJsonValue(code) : QJsonValue(QJsonValue::Null);
    f["text"] = Q(text);
    f["caption"] = caption.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Q(caption));
    f["target"] = QJsonValue::Null;
    f["step"] = QJsonValue::Null;
    f["block"] = QJsonValue::Null;
    f["status"] = "";  // no step showed a status
    f["reason"] = QJsonValue::Null;
    Emit(f);
    // Nothing of the amplifier was touched.
    QJsonObject end = Event("run-end", {}, t);
    end["completed"] = false;
    end["end"] = "refused";
    end["error"] = code >= 0 ? QJsonValue(code) : QJsonValue(QJsonValue::Null);
    end["signal"] = QJsonValue::Null;
    end["status"] = "";
    end["exit"] = exit;
    end["written"] = QJsonArray();
    end["targets"] = QJsonArray();
    end["where"] = QJsonValue::Null;
    end["must_include"] = QJsonArray();
    end["relay_open"] = false;
    Emit(end);
    out_.Flush(std::chrono::milliseconds(500));
}

QJsonObject JsonEvents::Event(const char* name, const std::string& unit, Micros t) const {
    QJsonObject o;
    o["event"] = name;
    if (!unit.empty()) o["unit"] = Q(unit);
    o["time"] = Seconds(t - start_);
    return o;
}

void JsonEvents::Emit(const QJsonObject& o) {
    out_.Write(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() + "\n");
}

void JsonEvents::RunStart(const RunStartEvent& e) {
    start_ = e.time;
    unit_ = e.unit;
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
    for (int t = 0; t < kTargetCount; ++t) sections[TargetOption(t)] = static_cast<double>(e.sizes[t]);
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
    next_decile_ = 1;
}

void JsonEvents::Progress(const ProgressEvent& e) {
    bool due = e.time - last_progress_ >= kProgressEvery;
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
        o["percent"] = e.size > 0 ? static_cast<int>(e.done * 100 / e.size) : 100;
        o["bytes_per_second"] =
            e.bytes_per_second > 0 ? QJsonValue(std::round(e.bytes_per_second)) : QJsonValue(QJsonValue::Null);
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
    o["block"] = e.block > 0 ? QJsonValue(static_cast<double>(e.block)) : QJsonValue(QJsonValue::Null);
    o["reason"] = e.has_reason ? QJsonValue(ReasonJson(e.reason)) : QJsonValue(QJsonValue::Null);
    Emit(o);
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
    o["relay_open"] = e.relay_open;
    Emit(o);
    out_.Flush(std::chrono::milliseconds(500));
}

void JsonEvents::RestartWait(Micros until) {
    const Micros now = platform::clock().Now();
    if (until <= now) return;
    QJsonObject o = Event("wait", unit_, now);
    o["seconds"] = std::round(static_cast<double>(until - now) / 1e5) / 10;
    o["text"] = "Waiting for the amplifier to restart ...";
    Emit(o);
    out_.Flush(std::chrono::milliseconds(500));
}

QJsonObject TargetStateJson(const TargetState& t) {
    QJsonObject s;
    s["target"] = TargetJson(t.target);
    s["state"] = app::TargetStateName(t.state);
    s["blocks_acked"] = static_cast<double>(t.blocks_acked);
    s["blocks_total"] = static_cast<double>(t.blocks_total);
    s["unconfirmed"] = t.unconfirmed;
    return s;
}

QJsonObject ReasonJson(const PortReason& r) {
    QJsonObject o;
    o["kind"] = Q(r.kind);
    o["device"] = Q(r.device);
    o["summary"] = Q(r.summary);
    o["system"] = Q(r.system);
    o["errno"] = r.error_number != 0 ? QJsonValue(r.error_number) : QJsonValue(QJsonValue::Null);
    o["hint"] = r.hint.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Q(r.hint));
    QJsonArray holders;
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

// ---- Reading ----

namespace {

std::string S(const QJsonValue& v) { return v.toString().toStdString(); }
Micros MicrosOf(const QJsonValue& v) { return static_cast<Micros>(std::llround(v.toDouble() * 1e6)); }
std::vector<int> TargetsOfJson(const QJsonValue& v) {
    std::vector<int> out;
    for (const QJsonValue& t : v.toArray()) out.push_back(TargetOfJson(t));
    return out;
}

}  // namespace

int TargetOfJson(const QJsonValue& v) {
    const std::string name = S(v);
    const int t = updatefile::ParseTargetOption(name);
    return t != kNoTarget && name == TargetOption(t) ? t : kNoTarget;
}

bool ReadTargetState(const QJsonObject& o, TargetState* t) {
    t->target = TargetOfJson(o["target"]);
    t->blocks_acked = static_cast<std::uint32_t>(o["blocks_acked"].toDouble());
    t->blocks_total = static_cast<std::uint32_t>(o["blocks_total"].toDouble());
    t->unconfirmed = o["unconfirmed"].toBool();
    return app::TargetStateOf(S(o["state"]), &t->state) && t->target != kNoTarget;
}

PortReason ReadReason(const QJsonObject& o) {
    PortReason r;
    r.kind = S(o["kind"]);
    r.device = S(o["device"]);
    r.summary = S(o["summary"]);
    r.system = S(o["system"]);
    r.error_number = o["errno"].toInt();
    r.hint = S(o["hint"]);
    for (const QJsonValue& v : o["holders"].toArray())
        r.holders.emplace_back(v.toObject()["pid"].toInt(), S(v.toObject()["name"]));
    for (const QJsonValue& v : o["notes"].toArray()) r.notes.push_back(S(v));
    return r;
}

bool ReadJsonEvent(const QJsonObject& o, JsonEvent* e) {
    *e = JsonEvent{};
    if (!o["event"].isString() || !o["time"].isDouble()) return false;
    e->event = S(o["event"]);
    e->unit = S(o["unit"]);
    e->time = MicrosOf(o["time"]);
    if (e->event == "run-start") {
        RunStartEvent& r = e->run_start;
        r.unit = e->unit;
        r.time = e->time;
        r.file = S(o["file"]);
        r.port = S(o["port"]);
        r.device = S(o["device"]);
        r.rate = o["rate"].toInt();
        r.targets = TargetsOfJson(o["targets"]);
        const QJsonObject sections = o["sections"].toObject();
        for (int t = 0; t < kTargetCount; ++t)
            r.sizes[t] = static_cast<std::int64_t>(sections[TargetOption(t)].toDouble());
        for (const QJsonValue& v : o["left_out"].toArray()) {
            const QJsonObject l = v.toObject();
            e->left_out.push_back({TargetOfJson(l["target"]), static_cast<std::uint32_t>(l["size"].toDouble()),
                                   S(l["why"])});
        }
        return std::none_of(r.targets.begin(), r.targets.end(), [](int t) { return t == kNoTarget; });
    }
    if (e->event == "step") {
        e->step = {e->unit, e->time, TargetOfJson(o["target"]), S(o["step"]), S(o["status"])};
        return o["status"].isString();
    }
    if (e->event == "progress") {
        ProgressEvent& p = e->progress;
        p.unit = e->unit;
        p.time = e->time;
        p.target = TargetOfJson(o["target"]);
        p.step = S(o["step"]);
        p.status = S(o["status"]);
        p.step_elapsed = MicrosOf(o["elapsed"]);
        p.transfer = o.contains("percent");
        if (p.transfer) {
            p.done = static_cast<std::int64_t>(o["done"].toDouble());
            p.size = static_cast<std::int64_t>(o["size"].toDouble());
            p.bytes_per_second = o["bytes_per_second"].isNull() ? 0 : o["bytes_per_second"].toDouble();
            p.seconds_left = o["seconds_left"].isNull() ? -1 : o["seconds_left"].toDouble();
        }
        return true;
    }
    if (e->event == "line") {
        e->line = {e->unit, e->time, S(o["text"])};
        return o["text"].isString();
    }
    if (e->event == "target-end") {
        e->target_end = {e->unit, e->time, TargetOfJson(o["target"]), static_cast<std::int64_t>(o["size"].toDouble()),
                         MicrosOf(o["seconds"])};
        return e->target_end.target != kNoTarget;
    }
    if (e->event == "failure") {
        FailureEvent& f = e->failure;
        f.unit = e->unit;
        f.time = e->time;
        f.code = o["code"].isNull() ? -1 : o["code"].toInt();
        f.text = S(o["text"]);
        f.caption = S(o["caption"]);
        f.target = TargetOfJson(o["target"]);
        f.step = S(o["step"]);
        f.status = S(o["status"]);
        f.block = o["block"].isNull() ? 0 : static_cast<std::uint32_t>(o["block"].toDouble());
        f.has_reason = o["reason"].isObject();
        if (f.has_reason) f.reason = ReadReason(o["reason"].toObject());
        return o["status"].isString();
    }
    if (e->event == "run-end") {
        RunEndEvent& r = e->run_end;
        r.unit = e->unit;
        r.time = e->time;
        r.completed = o["completed"].toBool();
        r.end = S(o["end"]);
        r.error = o["error"].isNull() ? -1 : o["error"].toInt();
        r.signal = o["signal"].isNull() ? 0 : o["signal"].toInt();
        r.status = S(o["status"]);
        r.exit = o["exit"].toInt();
        r.written = TargetsOfJson(o["written"]);
        bool ok = o["status"].isString() && o["exit"].isDouble();
        for (const QJsonValue& v : o["targets"].toArray()) {
            TargetState t;
            ok = ReadTargetState(v.toObject(), &t) && ok;
            r.targets.push_back(t);
        }
        const QJsonObject w = o["where"].toObject();
        if (!w.isEmpty()) {
            r.where_target = TargetOfJson(w["target"]);
            r.where_step = S(w["step"]);
            r.where_block = w["block"].isNull() ? 0 : static_cast<std::uint32_t>(w["block"].toDouble());
        }
        r.must_include = TargetsOfJson(o["must_include"]);
        r.relay_open = o["relay_open"].toBool();
        return ok;
    }
    if (e->event == "wait") {
        e->wait_seconds = o["seconds"].toDouble();
        e->wait_text = S(o["text"]);
        return true;
    }
    return false;
}

}  // namespace cli
