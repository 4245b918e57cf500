/*
 * Turns the events of a run into JSON objects, one per output line, and reads such objects back,
 * with both directions driven by one table, kKinds. Each kind lists its JSON name, where its unit
 * and time live in a JsonEvent, and its Field rows. A row pairs a key and a FieldKind with a
 * Place, which is either a function returning a reference into the JsonEvent or an OwnField with
 * its own write and read. Write and Read dispatch on the Place's C++ type and then on the kind.
 * JsonFields wraps an object being read and records only the first failure in the caller's string,
 * so reading carries on and the caller checks that string once. JsonEvents is the writing side
 * during a run: it times events from the run's start, thins out progress events, and flushes after
 * refusals, failures, run ends and waits.
 */
#include "cli/render/json_events.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

namespace cli {
namespace {

// Microseconds to seconds, e.g. 1'500'000 gives 1.5.
double Seconds(Micros us) { return static_cast<double>(us) / 1e6; }
// Rounds to the nearest microsecond, e.g. 2.5 s gives 2'500'000.
Micros MicrosOf(double seconds) { return static_cast<Micros>(std::llround(seconds * 1e6)); }

// Lets an absent value still appear as a key with a null value, rather than leaving the key out.
Json OrNull(bool present, Json value) { return present ? std::move(value) : Json(nullptr); }

}  // namespace

// ---- Writing ----

Json TargetJson(int target) {
    // Any index outside [0, kTargetCount) is written as null. Inside that range it is written as
    // the target's option name, which TargetOf accepts back only in exactly this spelling.
    if (target < 0 || target >= kTargetCount) return nullptr;
    return TargetOption(target);
}

// An out-of-range entry becomes null in the array, and Targets refuses null entries when the array
// is read back.
Json TargetsJson(const std::vector<int>& targets) {
    Json a = Json::array();
    for (int t : targets) a.push_back(TargetJson(t));
    return a;
}

// These keys must stay the ones ReadTargetState reads.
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
    // An error number of 0 means there is none, so it is written as null. An empty hint is
    // likewise written as null.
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

// With no target the whole "where" is null, and kWhere then never calls ReadWhere on reading.
Json WhereJson(const RunEndEvent& e) {
    if (e.where_target == kNoTarget) return nullptr;
    Json where;
    where["target"] = TargetJson(e.where_target);
    where["step"] = app::RunStepName(e.where_step);
    where["block"] = OrNull(e.where_block > 0, e.where_block);
    return where;
}

// ---- Reading ----

JsonFields::JsonFields(const Json& o, std::string* why) : o_(o), why_(why) {
    // Only records the failure. Has is false for every key of a non-object, so each getter
    // afterwards returns its fallback.
    if (!o_.is_object()) Fail("not a JSON object");
}

// Only the first message is kept, so the reported reason is the earliest problem met in reading
// order.
void JsonFields::Fail(const std::string& why) {
    if (why_->empty()) *why_ = why;
}

bool JsonFields::Has(const char* key) const { return o_.is_object() && o_.contains(key); }

// An absent key and an explicit null are treated alike everywhere below.
bool JsonFields::IsNull(const char* key) const { return !Has(key) || o_.at(key).is_null(); }

// `is` is one of Json's type tests, such as &Json::is_string. An absent or null value fails only
// when required. A present value of the wrong type always fails, even when optional. Both cases
// give nullptr.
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
    // An absent, null or mistyped string reads as empty.
    return v ? v->get<std::string>() : std::string();
}

double JsonFields::Number(const char* key, bool required, double otherwise) {
    const Json* v = Field(key, required, "a number", &Json::is_number);
    // `otherwise` comes back for an absent, null or mistyped value.
    return v ? v->get<double>() : otherwise;
}

std::int64_t JsonFields::Integer(const char* key, bool required, std::int64_t otherwise) {
    const Json* v = Field(key, required, "a number", &Json::is_number);
    if (!v) return otherwise;
    // A floating value is accepted only when it is whole and within 9e15 in size, below 2^53,
    // where a double holds every whole number exactly. For example, 42.0 gives 42, while 42.5 and
    // 1e16 fail.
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
    // An absent or null value reads as false. So does a non-boolean value, which also fails.
    return v && v->get<bool>();
}

// For example, 1.25 gives 1'250'000.
Micros JsonFields::Seconds(const char* key, bool required) { return MicrosOf(Number(key, required)); }

namespace {

// A target's name (kNoTarget for null); false for anything else.
bool TargetOf(const Json& v, int* target) {
    *target = kNoTarget;
    // Null is a valid value meaning no target.
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    const std::string& name = v.get_ref<const std::string&>();
    const int t = updatefile::ParseTargetOption(name);
    // The round trip refuses any spelling ParseTargetOption accepts but TargetOption would not
    // write.
    if (t == kNoTarget || name != TargetOption(t)) return false;
    *target = t;
    return true;
}

}  // namespace

// An absent key gives kNoTarget without failing. ReadJsonEvent checks required targets once all
// fields are read.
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
        // Unlike Target, a null entry is refused here. On any bad entry the whole list is dropped.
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

// Returns an empty string on success, otherwise the first failure. The target and state checks run
// only when nothing failed before them, so the message names the earliest problem.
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

// Failures go into the caller's f. Each holder is read with its own JsonFields, so its message can
// be prefixed with "a holder: ".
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
            // The holder has already been kept. It is the failure recorded in f that makes the
            // read fail.
            if (!why.empty()) f.Fail("a holder: " + why);
        }
    }
    if (const Json* notes = f.Array("notes")) {
        for (const Json& n : *notes) {
            // A non-string entry fails, but the remaining entries are still read.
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
    // An absent, null or empty name leaves kNone. The name is checked only when nothing failed
    // earlier.
    const std::string name = f.String(key);
    if (f.ok() && !name.empty() && !app::RunStepOf(name, step)) f.Fail("\"" + name + "\" is no step");
}

}  // namespace

// Mirrors WhereJson. Returns the first failure, or an empty string.
std::string ReadWhere(const Json& o, RunEndEvent* e) {
    std::string why;
    JsonFields w(o, &why);
    e->where_target = w.Target("target");
    ReadStep(w, "step", &e->where_step);
    e->where_block = static_cast<std::uint32_t>(w.Integer("block"));
    return why;
}

// ---- The events' fields ----

namespace {

// How a field is written and read.
enum class FieldKind : std::uint8_t {
    kText,         // a string
    kTextOrNull,   // a string; null when empty
    kWhole,        // a whole number
    kCodeOrNull,   // a whole number; null when below 0
    kCountOrNull,  // a whole number; null when 0
    kNumber,       // a number
    kSeconds,      // microseconds, written as seconds
    kBool,         // true or false
    kTarget,       // a target's name, or null
    kTargets,      // an array of targets' names
    kStep,         // a step's name, or nothing
    kOwn,          // the row's own functions write and read it
};

// Where a field lives in an event.
template <class T>
using Ref = T& (*)(JsonEvent&);

// Reaches the member Member of the part Part of a JsonEvent. As a function, it can be stored in a
// Ref. For example, In<&JE::step, &StepEvent::status> returns e.step.status.
template <auto Part, auto Member>
auto& In(JsonEvent& e) {
    return (e.*Part).*Member;
}
// For fields kept directly on JsonEvent, as the wait and lost events do.
template <auto Member>
auto& Own(JsonEvent& e) {
    return e.*Member;
}

// A field the kinds above do not describe: its value (nullopt: the field is
// left out), and its reading.
struct OwnField {
    // Returning nullopt leaves the key out of the object.
    std::optional<Json> (*write)(const JsonEvent& e);
    void (*read)(JsonFields& f, const char* key, JsonEvent& e);
};

using Place = std::variant<Ref<std::string>, Ref<int>, Ref<std::uint32_t>, Ref<std::int64_t>, Ref<double>, Ref<bool>,
                           Ref<std::vector<int>>, Ref<app::RunStep>, OwnField>;

// One key of one event kind. The `when` test makes a row depend on what earlier rows set, so the
// order of rows in a table matters.
struct Field {
    const char* name;
    FieldKind kind;
    Place at;
    bool required = false;
    // Written, and read, only when this says so of the event read so far.
    bool (*when)(const JsonEvent& e) = nullptr;
};

// Named so that a table row reads as a word rather than a bare true.
constexpr bool kRequired = true;

// A row whose `when` is false is left out entirely. OwnField rows are handled before the visit;
// the visitor still needs an OwnField branch only so that every alternative compiles.
std::optional<Json> Write(const Field& d, const JsonEvent& e) {
    if (d.when && !d.when(e)) return std::nullopt;
    if (const auto* own = std::get_if<OwnField>(&d.at)) return own->write(e);
    // The places only read here.
    auto& event = const_cast<JsonEvent&>(e);
    return std::visit(
        [&](auto at) -> Json {
            if constexpr (std::is_same_v<decltype(at), OwnField>) {
                return nullptr;
            } else {
                const auto& v = at(event);
                using T = std::remove_cvref_t<decltype(v)>;
                // Dispatch is first on the referenced C++ type. Integer types are then split by
                // FieldKind.
                if constexpr (std::is_same_v<T, std::string>) {
                    return d.kind == FieldKind::kTextOrNull ? OrNull(!v.empty(), v) : Json(v);
                } else if constexpr (std::is_same_v<T, std::vector<int>>) {
                    return TargetsJson(v);
                } else if constexpr (std::is_same_v<T, app::RunStep>) {
                    return app::RunStepName(v);
                } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, bool>) {
                    return v;
                } else {
                    switch (d.kind) {
                        // The comparison is done as int64, so -1 is written as null and 0 is
                        // written as 0.
                        case FieldKind::kCodeOrNull: return OrNull(static_cast<std::int64_t>(v) >= 0, v);
                        // A count of 0 is written as null, e.g. block 0.
                        case FieldKind::kCountOrNull: return OrNull(v > 0, v);
                        case FieldKind::kSeconds: return Seconds(v);
                        case FieldKind::kTarget: return TargetJson(static_cast<int>(v));
                        default: return v;
                    }
                }
            }
        },
        d.at);
}

// `when` sees the event read so far. For a progress event, "done" and "size" are read only if
// "percent", an earlier row, set the transfer flag.
void Read(JsonFields& f, const Field& d, JsonEvent& e) {
    if (d.when && !d.when(e)) return;
    if (const auto* own = std::get_if<OwnField>(&d.at)) return own->read(f, d.name, e);
    std::visit(
        [&](auto at) {
            if constexpr (!std::is_same_v<decltype(at), OwnField>) {
                auto& v = at(e);
                using T = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    v = f.String(d.name, d.required);
                } else if constexpr (std::is_same_v<T, std::vector<int>>) {
                    v = f.Targets(d.name);
                } else if constexpr (std::is_same_v<T, app::RunStep>) {
                    ReadStep(f, d.name, &v);
                } else if constexpr (std::is_same_v<T, double>) {
                    // The current value is passed as the fallback, so an absent number keeps the
                    // JsonEvent's default.
                    v = f.Number(d.name, d.required, v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    v = f.Bool(d.name);
                } else if (d.kind == FieldKind::kSeconds) {
                    v = f.Seconds(d.name, d.required);
                } else if (d.kind == FieldKind::kTarget) {
                    v = f.Target(d.name);
                } else {
                    // kWhole, kCodeOrNull and kCountOrNull all read back as plain integers. A
                    // null, as the OrNull kinds write, keeps the default already in the event.
                    v = static_cast<T>(f.Integer(d.name, d.required, v));
                }
            }
        },
        d.at);
}

// ---- Fields of their own ----

bool Transfer(const JsonEvent& e) { return e.progress.transfer; }

// The percent value itself is never read back. Its presence alone marks a transfer when reading.
const OwnField kPercent = {
    [](const JsonEvent& e) -> std::optional<Json> {
        if (!e.progress.transfer) return std::nullopt;
        return e.progress.Percent();
    },
    [](JsonFields& f, const char* key, JsonEvent& e) { e.progress.transfer = f.Has(key); },
};

// Rounded to whole bytes per second. Zero or a negative rate is written as null.
const OwnField kBytesPerSecond = {
    [](const JsonEvent& e) -> std::optional<Json> {
        const double v = e.progress.bytes_per_second;
        return OrNull(v > 0, std::round(v));
    },
    [](JsonFields& f, const char* key, JsonEvent& e) { e.progress.bytes_per_second = f.Number(key); },
};

// Rounded to tenths, e.g. 12.34 gives 12.3. A negative value means unknown: it is written as null
// and read back as -1.
const OwnField kSecondsLeft = {
    [](const JsonEvent& e) -> std::optional<Json> {
        const double v = e.progress.seconds_left;
        return OrNull(v >= 0, std::round(v * 10) / 10);
    },
    [](JsonFields& f, const char* key, JsonEvent& e) { e.progress.seconds_left = f.Number(key, false, -1); },
};

// An object keyed by every target's option name, holding the size from run_start.sizes at that
// target's index. On reading, each key is optional.
const OwnField kSections = {
    [](const JsonEvent& e) -> std::optional<Json> {
        Json sections = Json::object();
        for (int t = 0; t < kTargetCount; ++t) sections[TargetOption(t)] = e.run_start.sizes[t];
        return sections;
    },
    [](JsonFields& f, const char* key, JsonEvent& e) {
        const Json* sections = f.Object(key);
        if (!sections) return;
        std::string why;
        JsonFields s(*sections, &why);
        for (int t = 0; t < kTargetCount; ++t) e.run_start.sizes[t] = s.Integer(TargetOption(t));
        if (!why.empty()) f.Fail("\"sections\": " + why);
    },
};

// Each entry becomes an object with target, size and why.
const OwnField kLeftOut = {
    [](const JsonEvent& e) -> std::optional<Json> {
        Json left = Json::array();
        for (const LeftOutSection& l : e.left_out) {
            Json s;
            s["target"] = TargetJson(l.target);
            s["size"] = l.size;
            s["why"] = l.why;
            left.push_back(s);
        }
        return left;
    },
    [](JsonFields& f, const char* key, JsonEvent& e) {
        const Json* left = f.Array(key);
        if (!left) return;
        for (const Json& v : *left) {
            std::string why;
            JsonFields l(v, &why);
            // The entry is kept even when it failed. The failure in f is what makes the read fail.
            e.left_out.push_back({l.Target("target"), static_cast<std::uint32_t>(l.Integer("size")), l.String("why")});
            if (!why.empty()) f.Fail("\"left_out\": " + why);
        }
    },
};

// A step is of a target: none outside one.
const OwnField kFailureStep = {
    [](const JsonEvent& e) -> std::optional<Json> {
        // Without a target the step is written as null. Reading accepts a step without checking
        // the target.
        return OrNull(e.failure.target != kNoTarget, app::RunStepName(e.failure.step));
    },
    [](JsonFields& f, const char* key, JsonEvent& e) { ReadStep(f, key, &e.failure.step); },
};

// has_reason is set on reading only when an object is present, so a null reason stays absent.
const OwnField kReason = {
    [](const JsonEvent& e) -> std::optional<Json> {
        return e.failure.has_reason ? ReasonJson(e.failure.reason) : Json(nullptr);
    },
    [](JsonFields& f, const char* key, JsonEvent& e) {
        const Json* reason = f.Object(key);
        if (!reason) return;
        std::string why;
        JsonFields r(*reason, &why);
        e.failure.has_reason = true;
        e.failure.reason = ReadReason(r);
        if (!why.empty()) f.Fail("\"reason\": " + why);
    },
};

// An absent or empty outcome leaves the default. An unknown name fails.
const OwnField kRunOutcome = {
    [](const JsonEvent& e) -> std::optional<Json> { return RunOutcomeName(e.run_end.end); },
    [](JsonFields& f, const char* key, JsonEvent& e) {
        const std::string end = f.String(key);
        if (f.ok() && !end.empty() && !RunOutcomeOf(end, &e.run_end.end)) f.Fail("\"" + end + "\" is no end of a run");
    },
};

// Each entry is written and read through TargetStateJson and ReadTargetState.
const OwnField kTargetStates = {
    [](const JsonEvent& e) -> std::optional<Json> {
        Json targets = Json::array();
        for (const TargetState& t : e.run_end.targets) targets.push_back(TargetStateJson(t));
        return targets;
    },
    [](JsonFields& f, const char* key, JsonEvent& e) {
        const Json* targets = f.Array(key);
        if (!targets) return;
        for (const Json& v : *targets) {
            TargetState t;
            // A bad entry records its failure and is still appended.
            if (const std::string why = ReadTargetState(v, &t); !why.empty()) f.Fail("\"targets\": " + why);
            e.run_end.targets.push_back(t);
        }
    },
};

// A null or absent "where" leaves the event's where fields as they were.
const OwnField kWhere = {
    [](const JsonEvent& e) -> std::optional<Json> { return WhereJson(e.run_end); },
    [](JsonFields& f, const char* key, JsonEvent& e) {
        if (const Json* where = f.Object(key))
            if (const std::string why = ReadWhere(*where, &e.run_end); !why.empty()) f.Fail("\"where\": " + why);
    },
};

// ---- The fields of each event, in the order they are read ----

using JE = JsonEvent;

// Tables list keys in the order they are written and read.
const Field kRunStartFields[] = {
    {"file", FieldKind::kText, &In<&JE::run_start, &RunStartEvent::file>},
    {"port", FieldKind::kText, &In<&JE::run_start, &RunStartEvent::port>},
    {"device", FieldKind::kText, &In<&JE::run_start, &RunStartEvent::device>},
    {"rate", FieldKind::kWhole, &In<&JE::run_start, &RunStartEvent::rate>},
    {"targets", FieldKind::kTargets, &In<&JE::run_start, &RunStartEvent::targets>},
    {"sections", FieldKind::kOwn, kSections},
    {"left_out", FieldKind::kOwn, kLeftOut},
};

const Field kStepFields[] = {
    {"target", FieldKind::kTarget, &In<&JE::step, &StepEvent::target>},
    {"step", FieldKind::kStep, &In<&JE::step, &StepEvent::step>},
    {"status", FieldKind::kText, &In<&JE::step, &StepEvent::status>, kRequired},
};

// "percent" must stay before the rows guarded by Transfer, because its read sets the flag that
// they test.
const Field kProgressFields[] = {
    {"target", FieldKind::kTarget, &In<&JE::progress, &ProgressEvent::target>},
    {"step", FieldKind::kStep, &In<&JE::progress, &ProgressEvent::step>},
    {"status", FieldKind::kText, &In<&JE::progress, &ProgressEvent::status>},
    {"elapsed", FieldKind::kSeconds, &In<&JE::progress, &ProgressEvent::step_elapsed>},
    // Present while a section's data goes out.
    {"percent", FieldKind::kOwn, kPercent},
    {"done", FieldKind::kWhole, &In<&JE::progress, &ProgressEvent::done>, false, &Transfer},
    {"size", FieldKind::kWhole, &In<&JE::progress, &ProgressEvent::size>, false, &Transfer},
    {"bytes_per_second", FieldKind::kOwn, kBytesPerSecond, false, &Transfer},
    {"seconds_left", FieldKind::kOwn, kSecondsLeft, false, &Transfer},
};

const Field kLineFields[] = {
    {"text", FieldKind::kText, &In<&JE::line, &LineNoteEvent::text>, kRequired},
};

const Field kTargetEndFields[] = {
    {"target", FieldKind::kTarget, &In<&JE::target_end, &TargetEndEvent::target>, kRequired},
    {"size", FieldKind::kWhole, &In<&JE::target_end, &TargetEndEvent::size>},
    {"seconds", FieldKind::kSeconds, &In<&JE::target_end, &TargetEndEvent::elapsed>},
};

// kFailureStep's write reads failure.target, which is a field of the event itself, so this row's
// position does not affect writing.
const Field kFailureFields[] = {
    {"code", FieldKind::kCodeOrNull, &In<&JE::failure, &FailureEvent::code>},
    {"text", FieldKind::kText, &In<&JE::failure, &FailureEvent::text>},
    {"caption", FieldKind::kTextOrNull, &In<&JE::failure, &FailureEvent::caption>},
    {"target", FieldKind::kTarget, &In<&JE::failure, &FailureEvent::target>},
    {"step", FieldKind::kOwn, kFailureStep},
    {"status", FieldKind::kText, &In<&JE::failure, &FailureEvent::status>, kRequired},
    {"block", FieldKind::kCountOrNull, &In<&JE::failure, &FailureEvent::block>},
    {"reason", FieldKind::kOwn, kReason},
};

// The wait event keeps its data on JsonEvent itself, not in a part.
const Field kWaitFields[] = {
    {"seconds", FieldKind::kNumber, &Own<&JE::wait_seconds>},
    {"text", FieldKind::kText, &Own<&JE::wait_text>},
};

const Field kRunEndFields[] = {
    {"completed", FieldKind::kBool, &In<&JE::run_end, &RunEndEvent::completed>},
    {"end", FieldKind::kOwn, kRunOutcome},
    {"error", FieldKind::kCodeOrNull, &In<&JE::run_end, &RunEndEvent::error>},
    {"signal", FieldKind::kCountOrNull, &In<&JE::run_end, &RunEndEvent::signal>},
    {"status", FieldKind::kText, &In<&JE::run_end, &RunEndEvent::status>, kRequired},
    {"exit", FieldKind::kWhole, &In<&JE::run_end, &RunEndEvent::exit>, kRequired},
    {"written", FieldKind::kTargets, &In<&JE::run_end, &RunEndEvent::written>},
    {"targets", FieldKind::kOwn, kTargetStates},
    {"where", FieldKind::kOwn, kWhere},
    {"must_include", FieldKind::kTargets, &In<&JE::run_end, &RunEndEvent::must_include>},
    {"relay_open", FieldKind::kBool, &In<&JE::run_end, &RunEndEvent::relay_open>},
};

const Field kLostFields[] = {
    {"text", FieldKind::kText, &Own<&JE::lost_text>},
    {"exit", FieldKind::kWhole, &Own<&JE::lost_exit>},
};

// One event kind. The unit and time Refs let reading copy the JsonEvent's own unit and time into
// the part.
struct KindSpec {
    EventKind kind;
    const char* name;
    std::span<const Field> fields;
    // Where the event keeps its unit and its time (wait: the JsonEvent's
    // own); nullptr for an event without them (lost and summary have no
    // time).
    Ref<std::string> unit = nullptr;
    // A kind without a time slot is written with no "time" key, and reading requires none.
    Ref<Micros> time = nullptr;
};

// The one table of events, for writing and for reading.
const KindSpec kKinds[] = {
    {EventKind::kRunStart, "run-start", kRunStartFields, &In<&JE::run_start, &RunStartEvent::unit>,
     &In<&JE::run_start, &RunStartEvent::time>},
    {EventKind::kStep, "step", kStepFields, &In<&JE::step, &StepEvent::unit>, &In<&JE::step, &StepEvent::time>},
    {EventKind::kProgress, "progress", kProgressFields, &In<&JE::progress, &ProgressEvent::unit>,
     &In<&JE::progress, &ProgressEvent::time>},
    {EventKind::kLine, "line", kLineFields, &In<&JE::line, &LineNoteEvent::unit>,
     &In<&JE::line, &LineNoteEvent::time>},
    {EventKind::kTargetEnd, "target-end", kTargetEndFields, &In<&JE::target_end, &TargetEndEvent::unit>,
     &In<&JE::target_end, &TargetEndEvent::time>},
    {EventKind::kFailure, "failure", kFailureFields, &In<&JE::failure, &FailureEvent::unit>,
     &In<&JE::failure, &FailureEvent::time>},
    {EventKind::kWait, "wait", kWaitFields, nullptr, &Own<&JE::time>},
    {EventKind::kRunEnd, "run-end", kRunEndFields, &In<&JE::run_end, &RunEndEvent::unit>,
     &In<&JE::run_end, &RunEndEvent::time>},
    {EventKind::kLost, "lost", kLostFields},
    {EventKind::kSummary, "summary", {}},
};

// A linear search over the table. Returns nullptr for a kind not listed.
const KindSpec* SpecOf(EventKind kind) {
    for (const KindSpec& k : kKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

}  // namespace

// An unlisted kind gives an empty name.
const char* EventKindName(EventKind kind) {
    const KindSpec* k = SpecOf(kind);
    return k ? k->name : "";
}

// Returns false and leaves *kind unchanged for an unknown name.
bool EventKindOf(std::string_view name, EventKind* kind) {
    for (const KindSpec& k : kKinds) {
        if (name == k.name) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

// The unit is written only when non-empty. The time is written only for kinds with a time slot,
// taken from the JsonEvent's own time and not the part's.
Json EventJson(const JsonEvent& e) {
    const KindSpec* k = SpecOf(e.kind);
    Json o;
    o["event"] = EventKindName(e.kind);
    if (!e.unit.empty()) o["unit"] = e.unit;
    if (k && k->time) o["time"] = Seconds(e.time);
    if (k)
        for (const Field& d : k->fields)
            if (std::optional<Json> v = Write(d, e)) o[d.name] = std::move(*v);
    return o;
}

// Resets *e first, so nothing from an earlier event survives. Returns an empty string on success.
std::string ReadJsonEvent(const Json& o, JsonEvent* e) {
    *e = JsonEvent{};
    std::string why;
    JsonFields f(o, &why);
    const std::string name = f.String("event", true);
    // Without a valid "event" name nothing else can be read.
    if (!why.empty()) return why;
    if (!EventKindOf(name, &e->kind)) return "unknown event \"" + name + "\"";
    // Cannot be null: EventKindOf only yields kinds from the same table.
    const KindSpec& k = *SpecOf(e->kind);
    e->unit = f.String("unit");
    // Kinds with a time slot must carry a time.
    if (k.time) e->time = f.Seconds("time", true);
    // Copies the unit and time into the part as well, so both copies agree, as the writer expects.
    if (k.unit) k.unit(*e) = e->unit;
    if (k.time) k.time(*e) = e->time;
    for (const Field& d : k.fields) Read(f, d, *e);
    // A required target is checked once the fields are read.
    for (const Field& d : k.fields)
        if (d.required && d.kind == FieldKind::kTarget && f.ok() && std::get<Ref<int>>(d.at)(*e) == kNoTarget)
            f.Fail(std::string("\"") + d.name + "\" is missing");
    // Prefixes the event's name, e.g. "step: \"status\" is missing".
    return why.empty() ? why : name + ": " + why;
}

// A parse error and a field error are told apart by the "not JSON: " prefix.
std::string ReadJsonLine(std::string_view line, JsonEvent* e) {
    *e = JsonEvent{};
    Json o;
    if (std::string why = ParseJson(line, &o); !why.empty()) return "not JSON: " + why;
    return ReadJsonEvent(o, e);
}

// ---- The events of a run ----

JsonEvents::JsonEvents(TextOutput& out) : out_(out), start_(platform::clock().Now()) {}

// Times are relative to start_. For example, with start_ at 5'000'000 and t at 7'500'000, the
// event is written with time 2.5.
JsonEvent JsonEvents::Event(EventKind kind, const std::string& unit, Micros t) const {
    JsonEvent e;
    e.kind = kind;
    e.unit = unit;
    e.time = t - start_;
    return e;
}

// One JSON object per line.
void JsonEvents::Emit(const JsonEvent& e) { out_.Write(JsonLine(EventJson(e)) + "\n"); }

// Emits a failure and then a run end with the same time and an empty unit, and no run start.
// start_ here is still the time the JsonEvents was constructed.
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
    out_.Flush(kFlushWithin);
}

// Moving start_ to the run start's own time makes that event's time 0, and later events count from
// it. The left_out_ list is attached here.
void JsonEvents::RunStart(const RunStartEvent& e) {
    start_ = e.time;
    unit_ = e.unit;
    last_progress_ = e.time;
    JsonEvent o = Event(EventKind::kRunStart, e.unit, e.time);
    o.run_start = e;
    o.left_out = left_out_;
    Emit(o);
}

// Resets the throttle for each step. Restoring next_decile_ to 1 makes the first fraction of each
// step's transfer emit again.
void JsonEvents::StepStart(const StepEvent& e) {
    EmitAs(EventKind::kStep, &JsonEvent::step, e);
    last_progress_ = e.time;
    next_decile_ = 1;
}

// An event is due when kProgressEvery has passed since the last one, or when a transfer enters a
// new 1/kDeciles fraction of its size (integer division, so done == size reaches kDeciles). A jump
// across several fractions emits once, because next_decile_ moves past all of them.
void JsonEvents::Progress(const ProgressEvent& e) {
    bool due = e.time - last_progress_ >= kProgressEvery;
    if (e.transfer && e.size > 0) {
        const int decile = static_cast<int>(e.done * kDeciles / e.size);
        if (decile >= next_decile_) {
            due = true;
            next_decile_ = decile + 1;
        }
    }
    // Skipped events leave last_progress_ unchanged, so the time limit still counts from the last
    // event emitted.
    if (!due) return;
    last_progress_ = e.time;
    EmitAs(EventKind::kProgress, &JsonEvent::progress, e);
}

void JsonEvents::LineNote(const LineNoteEvent& e) {
    EmitAs(EventKind::kLine, &JsonEvent::line, e);
}

void JsonEvents::TargetEnd(const TargetEndEvent& e) {
    EmitAs(EventKind::kTargetEnd, &JsonEvent::target_end, e);
}

void JsonEvents::Failure(const FailureEvent& e) {
    EmitAs(EventKind::kFailure, &JsonEvent::failure, e);
    out_.Flush(kFlushWithin);
}

void JsonEvents::RunEnd(const RunEndEvent& e) {
    EmitAs(EventKind::kRunEnd, &JsonEvent::run_end, e);
    out_.Flush(kFlushWithin);
}

// Nothing is emitted when the deadline has already passed.
void JsonEvents::RestartWait(Micros until) {
    const Micros now = platform::clock().Now();
    if (until <= now) return;
    JsonEvent o = Event(EventKind::kWait, unit_, now);
    // Rounded to tenths of a second. For example, 2'460'000 µs gives 24.6, rounded to 25, written
    // as 2.5.
    o.wait_seconds = std::round(static_cast<double>(until - now) / 1e5) / 10;
    o.wait_text = "Waiting for the amplifier to restart ...";
    Emit(o);
    out_.Flush(kFlushWithin);
}

}  // namespace cli
