#include "cli/render/json_events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

namespace cli {
namespace {

double Seconds(Micros us) { return static_cast<double>(us) / 1e6; }
Micros MicrosOf(double seconds) { return static_cast<Micros>(std::llround(seconds * 1e6)); }

struct KindName {
    EventKind kind;
    const char* name;
};
// The one table of event names, for writing and for reading.
constexpr KindName kKinds[] = {
    {EventKind::kRunStart, "run-start"}, {EventKind::kStep, "step"},     {EventKind::kProgress, "progress"},
    {EventKind::kLine, "line"},          {EventKind::kTargetEnd, "target-end"},
    {EventKind::kFailure, "failure"},    {EventKind::kWait, "wait"},     {EventKind::kRunEnd, "run-end"},
    {EventKind::kLost, "lost"},          {EventKind::kSummary, "summary"},
};

Json OrNull(bool present, Json value) { return present ? std::move(value) : Json(nullptr); }

}  // namespace

const char* EventKindName(EventKind kind) {
    for (const KindName& k : kKinds)
        if (k.kind == kind) return k.name;
    return "";
}

bool EventKindOf(std::string_view name, EventKind* kind) {
    for (const KindName& k : kKinds) {
        if (name == k.name) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

// ---- Writing ----

Json TargetJson(int target) {
    if (target < 0 || target >= kTargetCount) return nullptr;
    return TargetOption(target);
}

Json TargetsJson(const std::vector<int>& targets) {
    Json a = Json::array();
    for (int t : targets) a.push_back(TargetJson(t));
    return a;
}

Json TargetStateJson(const TargetState& t) {
    Json s;
    s["target"] = TargetJson(t.target);
    s["state"] = app::TargetStateName(t.state);
    s["blocks_acked"] = t.blocks_acked;
    s["blocks_total"] = t.blocks_total;
    s["unconfirmed"] = t.unconfirmed;
    return s;
}

Json ReasonJson(const PortReason& r) {
    Json o;
    o["kind"] = r.kind;
    o["device"] = r.device;
    o["summary"] = r.summary;
    o["system"] = r.system;
    o["errno"] = OrNull(r.error_number != 0, r.error_number);
    o["hint"] = OrNull(!r.hint.empty(), r.hint);
    Json holders = Json::array();
    for (const auto& [pid, name] : r.holders) {
        Json h;
        h["pid"] = pid;
        h["name"] = name;
        holders.push_back(h);
    }
    o["holders"] = holders;
    o["notes"] = r.notes;
    return o;
}

Json WhereJson(const RunEndEvent& e) {
    if (e.where_target == kNoTarget) return nullptr;
    Json where;
    where["target"] = TargetJson(e.where_target);
    where["step"] = app::RunStepName(e.where_step);
    where["block"] = OrNull(e.where_block > 0, e.where_block);
    return where;
}

Json EventJson(const JsonEvent& e) {
    Json o;
    o["event"] = EventKindName(e.kind);
    if (!e.unit.empty()) o["unit"] = e.unit;
    if (e.kind != EventKind::kLost && e.kind != EventKind::kSummary) o["time"] = Seconds(e.time);
    switch (e.kind) {
        case EventKind::kRunStart: {
            const RunStartEvent& r = e.run_start;
            o["file"] = r.file;
            o["port"] = r.port;
            o["device"] = r.device;
            o["rate"] = r.rate;
            o["targets"] = TargetsJson(r.targets);
            Json sections = Json::object();
            for (int t = 0; t < kTargetCount; ++t) sections[TargetOption(t)] = r.sizes[t];
            o["sections"] = sections;
            Json left = Json::array();
            for (const LeftOutSection& l : e.left_out) {
                Json s;
                s["target"] = TargetJson(l.target);
                s["size"] = l.size;
                s["why"] = l.why;
                left.push_back(s);
            }
            o["left_out"] = left;
            break;
        }
        case EventKind::kStep:
            o["target"] = TargetJson(e.step.target);
            o["step"] = app::RunStepName(e.step.step);
            o["status"] = e.step.status;
            break;
        case EventKind::kProgress: {
            const ProgressEvent& p = e.progress;
            o["target"] = TargetJson(p.target);
            o["step"] = app::RunStepName(p.step);
            o["status"] = p.status;
            o["elapsed"] = Seconds(p.step_elapsed);
            if (p.transfer) {
                o["done"] = p.done;
                o["size"] = p.size;
                o["percent"] = p.Percent();
                o["bytes_per_second"] = OrNull(p.bytes_per_second > 0, std::round(p.bytes_per_second));
                o["seconds_left"] = OrNull(p.seconds_left >= 0, std::round(p.seconds_left * 10) / 10);
            }
            break;
        }
        case EventKind::kLine: o["text"] = e.line.text; break;
        case EventKind::kTargetEnd:
            o["target"] = TargetJson(e.target_end.target);
            o["size"] = e.target_end.size;
            o["seconds"] = Seconds(e.target_end.elapsed);
            break;
        case EventKind::kFailure: {
            const FailureEvent& f = e.failure;
            o["code"] = OrNull(f.code >= 0, f.code);
            o["text"] = f.text;
            o["caption"] = OrNull(!f.caption.empty(), f.caption);
            o["target"] = TargetJson(f.target);
            o["step"] = OrNull(f.target != kNoTarget, app::RunStepName(f.step));  // a step is of a target
            o["status"] = f.status;
            o["block"] = OrNull(f.block > 0, f.block);
            o["reason"] = f.has_reason ? ReasonJson(f.reason) : Json(nullptr);
            break;
        }
        case EventKind::kWait:
            o["seconds"] = e.wait_seconds;
            o["text"] = e.wait_text;
            break;
        case EventKind::kRunEnd: {
            const RunEndEvent& r = e.run_end;
            o["completed"] = r.completed;
            o["end"] = RunOutcomeName(r.end);
            o["error"] = OrNull(r.error >= 0, r.error);
            o["signal"] = OrNull(r.signal > 0, r.signal);
            o["status"] = r.status;
            o["exit"] = r.exit;
            o["written"] = TargetsJson(r.written);
            Json targets = Json::array();
            for (const TargetState& t : r.targets) targets.push_back(TargetStateJson(t));
            o["targets"] = targets;
            o["where"] = WhereJson(r);
            o["must_include"] = TargetsJson(r.must_include);
            o["relay_open"] = r.relay_open;
            break;
        }
        case EventKind::kLost:
            o["text"] = e.lost_text;
            o["exit"] = e.lost_exit;
            break;
        case EventKind::kSummary: break;
    }
    return o;
}

// ---- Reading ----

JsonFields::JsonFields(const Json& o, std::string* why) : o_(o), why_(why) {
    if (!o_.is_object()) Fail("not a JSON object");
}

void JsonFields::Fail(const std::string& why) {
    if (why_->empty()) *why_ = why;
}

bool JsonFields::Has(const char* key) const { return o_.is_object() && o_.contains(key); }

bool JsonFields::IsNull(const char* key) const { return !Has(key) || o_.at(key).is_null(); }

const Json* JsonFields::Field(const char* key, bool required, const char* kind,
                              bool (Json::*is)() const noexcept) {
    if (IsNull(key)) {
        if (required) Fail(std::string("\"") + key + "\" is missing");
        return nullptr;
    }
    const Json& v = o_.at(key);
    if (!(v.*is)()) {
        Fail(std::string("\"") + key + "\" is not " + kind);
        return nullptr;
    }
    return &v;
}

std::string JsonFields::String(const char* key, bool required) {
    const Json* v = Field(key, required, "a string", &Json::is_string);
    return v ? v->get<std::string>() : std::string();
}

double JsonFields::Number(const char* key, bool required, double otherwise) {
    const Json* v = Field(key, required, "a number", &Json::is_number);
    return v ? v->get<double>() : otherwise;
}

std::int64_t JsonFields::Integer(const char* key, bool required, std::int64_t otherwise) {
    const Json* v = Field(key, required, "a number", &Json::is_number);
    if (!v) return otherwise;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    const double d = v->get<double>();
    if (std::trunc(d) != d || std::fabs(d) > 9.0e15) {
        Fail(std::string("\"") + key + "\" is not a whole number");
        return otherwise;
    }
    return static_cast<std::int64_t>(d);
}

bool JsonFields::Bool(const char* key) {
    const Json* v = Field(key, false, "true or false", &Json::is_boolean);
    return v && v->get<bool>();
}

Micros JsonFields::Seconds(const char* key, bool required) { return MicrosOf(Number(key, required)); }

namespace {

// A target's name (kNoTarget for null); false for anything else.
bool TargetOf(const Json& v, int* target) {
    *target = kNoTarget;
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    const std::string& name = v.get_ref<const std::string&>();
    const int t = updatefile::ParseTargetOption(name);
    if (t == kNoTarget || name != TargetOption(t)) return false;
    *target = t;
    return true;
}

}  // namespace

int JsonFields::Target(const char* key) {
    int t = kNoTarget;
    if (Has(key) && !TargetOf(o_.at(key), &t)) Fail(std::string("\"") + key + "\" names no target");
    return t;
}

std::vector<int> JsonFields::Targets(const char* key) {
    std::vector<int> out;
    const Json* a = Array(key);
    if (!a) return out;
    for (const Json& v : *a) {
        int t = kNoTarget;
        if (!TargetOf(v, &t) || t == kNoTarget) {
            Fail(std::string("\"") + key + "\" holds something that names no target");
            return {};
        }
        out.push_back(t);
    }
    return out;
}

const Json* JsonFields::Array(const char* key) { return Field(key, false, "an array", &Json::is_array); }
const Json* JsonFields::Object(const char* key) { return Field(key, false, "an object", &Json::is_object); }

std::string ReadTargetState(const Json& o, TargetState* t) {
    std::string why;
    JsonFields f(o, &why);
    t->target = f.Target("target");
    t->blocks_acked = static_cast<std::uint32_t>(f.Integer("blocks_acked"));
    t->blocks_total = static_cast<std::uint32_t>(f.Integer("blocks_total"));
    t->unconfirmed = f.Bool("unconfirmed");
    const std::string state = f.String("state");
    if (f.ok() && t->target == kNoTarget) f.Fail("a target state names no target");
    if (f.ok() && !app::TargetStateOf(state, &t->state)) f.Fail("\"" + state + "\" is no target state");
    return why;
}

PortReason ReadReason(JsonFields& f) {
    PortReason r;
    r.kind = f.String("kind");
    r.device = f.String("device");
    r.summary = f.String("summary");
    r.system = f.String("system");
    r.error_number = static_cast<int>(f.Integer("errno"));
    r.hint = f.String("hint");
    if (const Json* holders = f.Array("holders")) {
        for (const Json& h : *holders) {
            std::string why;
            JsonFields holder(h, &why);
            r.holders.emplace_back(static_cast<int>(holder.Integer("pid")), holder.String("name"));
            if (!why.empty()) f.Fail("a holder: " + why);
        }
    }
    if (const Json* notes = f.Array("notes")) {
        for (const Json& n : *notes) {
            if (!n.is_string()) f.Fail("\"notes\" holds something that is not a string");
            else r.notes.push_back(n.get<std::string>());
        }
    }
    return r;
}

namespace {

// A step's name, or nothing (kNone); anything else is refused.
void ReadStep(JsonFields& f, const char* key, app::RunStep* step) {
    *step = app::RunStep::kNone;
    const std::string name = f.String(key);
    if (f.ok() && !name.empty() && !app::RunStepOf(name, step)) f.Fail("\"" + name + "\" is no step");
}

}  // namespace

std::string ReadWhere(const Json& o, RunEndEvent* e) {
    std::string why;
    JsonFields w(o, &why);
    e->where_target = w.Target("target");
    ReadStep(w, "step", &e->where_step);
    e->where_block = static_cast<std::uint32_t>(w.Integer("block"));
    return why;
}

namespace {

void ReadRunStart(JsonFields& f, JsonEvent* e) {
    RunStartEvent& r = e->run_start;
    r.unit = e->unit;
    r.time = e->time;
    r.file = f.String("file");
    r.port = f.String("port");
    r.device = f.String("device");
    r.rate = static_cast<int>(f.Integer("rate"));
    r.targets = f.Targets("targets");
    if (const Json* sections = f.Object("sections")) {
        std::string why;
        JsonFields s(*sections, &why);
        for (int t = 0; t < kTargetCount; ++t) r.sizes[t] = s.Integer(TargetOption(t));
        if (!why.empty()) f.Fail("\"sections\": " + why);
    }
    if (const Json* left = f.Array("left_out")) {
        for (const Json& v : *left) {
            std::string why;
            JsonFields l(v, &why);
            e->left_out.push_back({l.Target("target"), static_cast<std::uint32_t>(l.Integer("size")), l.String("why")});
            if (!why.empty()) f.Fail("\"left_out\": " + why);
        }
    }
}

void ReadProgress(JsonFields& f, JsonEvent* e) {
    ProgressEvent& p = e->progress;
    p.unit = e->unit;
    p.time = e->time;
    p.target = f.Target("target");
    ReadStep(f, "step", &p.step);
    p.status = f.String("status");
    p.step_elapsed = f.Seconds("elapsed");
    p.transfer = f.Has("percent");
    if (p.transfer) {
        p.done = f.Integer("done");
        p.size = f.Integer("size");
        p.bytes_per_second = f.Number("bytes_per_second");
        p.seconds_left = f.Number("seconds_left", false, -1);
    }
}

void ReadFailure(JsonFields& f, JsonEvent* e) {
    FailureEvent& x = e->failure;
    x.unit = e->unit;
    x.time = e->time;
    x.code = static_cast<int>(f.Integer("code", false, -1));
    x.text = f.String("text");
    x.caption = f.String("caption");
    x.target = f.Target("target");
    ReadStep(f, "step", &x.step);
    x.status = f.String("status", true);
    x.block = static_cast<std::uint32_t>(f.Integer("block"));
    if (const Json* reason = f.Object("reason")) {
        std::string why;
        JsonFields r(*reason, &why);
        x.has_reason = true;
        x.reason = ReadReason(r);
        if (!why.empty()) f.Fail("\"reason\": " + why);
    }
}

void ReadRunEnd(JsonFields& f, JsonEvent* e) {
    RunEndEvent& r = e->run_end;
    r.unit = e->unit;
    r.time = e->time;
    r.completed = f.Bool("completed");
    const std::string end = f.String("end");
    if (f.ok() && !end.empty() && !RunOutcomeOf(end, &r.end)) f.Fail("\"" + end + "\" is no end of a run");
    r.error = static_cast<int>(f.Integer("error", false, -1));
    r.signal = static_cast<int>(f.Integer("signal"));
    r.status = f.String("status", true);
    r.exit = static_cast<int>(f.Integer("exit", true));
    r.written = f.Targets("written");
    if (const Json* targets = f.Array("targets")) {
        for (const Json& v : *targets) {
            TargetState t;
            if (const std::string why = ReadTargetState(v, &t); !why.empty()) f.Fail("\"targets\": " + why);
            r.targets.push_back(t);
        }
    }
    if (const Json* where = f.Object("where"))
        if (const std::string why = ReadWhere(*where, &r); !why.empty()) f.Fail("\"where\": " + why);
    r.must_include = f.Targets("must_include");
    r.relay_open = f.Bool("relay_open");
}

}  // namespace

std::string ReadJsonEvent(const Json& o, JsonEvent* e) {
    *e = JsonEvent{};
    std::string why;
    JsonFields f(o, &why);
    const std::string name = f.String("event", true);
    if (!why.empty()) return why;
    if (!EventKindOf(name, &e->kind)) return "unknown event \"" + name + "\"";
    e->unit = f.String("unit");
    if (e->kind != EventKind::kLost && e->kind != EventKind::kSummary) e->time = f.Seconds("time", true);
    switch (e->kind) {
        case EventKind::kRunStart: ReadRunStart(f, e); break;
        case EventKind::kStep:
            e->step = {e->unit, e->time, f.Target("target"), {}, {}};
            ReadStep(f, "step", &e->step.step);
            e->step.status = f.String("status", true);
            break;
        case EventKind::kProgress: ReadProgress(f, e); break;
        case EventKind::kLine: e->line = {e->unit, e->time, f.String("text", true)}; break;
        case EventKind::kTargetEnd:
            e->target_end = {e->unit, e->time, f.Target("target"), f.Integer("size"), f.Seconds("seconds")};
            if (f.ok() && e->target_end.target == kNoTarget) f.Fail("\"target\" is missing");
            break;
        case EventKind::kFailure: ReadFailure(f, e); break;
        case EventKind::kWait:
            e->wait_seconds = f.Number("seconds");
            e->wait_text = f.String("text");
            break;
        case EventKind::kRunEnd: ReadRunEnd(f, e); break;
        case EventKind::kLost:
            e->lost_text = f.String("text");
            e->lost_exit = static_cast<int>(f.Integer("exit", false, -1));
            break;
        case EventKind::kSummary: break;
    }
    return why.empty() ? why : name + ": " + why;
}

std::string ReadJsonLine(std::string_view line, JsonEvent* e) {
    *e = JsonEvent{};
    Json o;
    if (std::string why = ParseJson(line, &o); !why.empty()) return "not JSON: " + why;
    return ReadJsonEvent(o, e);
}

// ---- The events of a run ----

JsonEvents::JsonEvents(TextOutput& out) : out_(out), start_(platform::clock().Now()) {}

JsonEvent JsonEvents::Event(EventKind kind, const std::string& unit, Micros t) const {
    JsonEvent e;
    e.kind = kind;
    e.unit = unit;
    e.time = t - start_;
    return e;
}

void JsonEvents::Emit(const JsonEvent& e) { out_.Write(JsonLine(EventJson(e)) + "\n"); }

void JsonEvents::Refused(int code, const std::string& text, const std::string& caption, int exit) {
    const Micros t = platform::clock().Now();
    JsonEvent f = Event(EventKind::kFailure, {}, t);
    f.failure.code = code;
    f.failure.text = text;
    f.failure.caption = caption;  // no step showed a status
    Emit(f);
    // Nothing of the amplifier was touched.
    JsonEvent end = Event(EventKind::kRunEnd, {}, t);
    end.run_end.end = RunOutcome::kRefused;
    end.run_end.error = code;
    end.run_end.exit = exit;
    Emit(end);
    out_.Flush(std::chrono::milliseconds(500));
}

void JsonEvents::RunStart(const RunStartEvent& e) {
    start_ = e.time;
    unit_ = e.unit;
    last_progress_ = e.time;
    JsonEvent o = Event(EventKind::kRunStart, e.unit, e.time);
    o.run_start = e;
    o.left_out = left_out_;
    Emit(o);
}

void JsonEvents::StepStart(const StepEvent& e) {
    JsonEvent o = Event(EventKind::kStep, e.unit, e.time);
    o.step = e;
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
    JsonEvent o = Event(EventKind::kProgress, e.unit, e.time);
    o.progress = e;
    Emit(o);
}

void JsonEvents::LineNote(const LineNoteEvent& e) {
    JsonEvent o = Event(EventKind::kLine, e.unit, e.time);
    o.line = e;
    Emit(o);
}

void JsonEvents::TargetEnd(const TargetEndEvent& e) {
    JsonEvent o = Event(EventKind::kTargetEnd, e.unit, e.time);
    o.target_end = e;
    Emit(o);
}

void JsonEvents::Failure(const FailureEvent& e) {
    JsonEvent o = Event(EventKind::kFailure, e.unit, e.time);
    o.failure = e;
    Emit(o);
    out_.Flush(std::chrono::milliseconds(500));
}

void JsonEvents::RunEnd(const RunEndEvent& e) {
    JsonEvent o = Event(EventKind::kRunEnd, e.unit, e.time);
    o.run_end = e;
    Emit(o);
    out_.Flush(std::chrono::milliseconds(500));
}

void JsonEvents::RestartWait(Micros until) {
    const Micros now = platform::clock().Now();
    if (until <= now) return;
    JsonEvent o = Event(EventKind::kWait, unit_, now);
    o.wait_seconds = std::round(static_cast<double>(until - now) / 1e5) / 10;
    o.wait_text = "Waiting for the amplifier to restart ...";
    Emit(o);
    out_.Flush(std::chrono::milliseconds(500));
}

}  // namespace cli
