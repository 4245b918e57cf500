// The JSON the command line writes and reads, one schema for all of it:
// write --json's events (JsonEvents), read back by the many-units command,
// its report and the benchmark. ampflash-json(7) describes every field.
//
// Every event has "event" and "time" (seconds since the run began, to the
// microsecond), and "unit" when the run has a unit name. The events:
//
//   run-start   file, port, device, rate, targets (in order), sections
//               (name -> size in bytes), left_out (sections not written, why)
//   step        target, step, status: a step of the run begins
//   progress    target, step, status, elapsed; while a section's data goes
//               out also done, size, percent, bytes_per_second and
//               seconds_left (null while not known). At most one a second,
//               and one at every 10 % of a section.
//   line        text: the port opened, closed, its settings, the break
//   target-end  target, size, seconds: a program was written whole
//   failure     code, text, caption, target, step, status, block (the data
//               block that failed, from 1; null outside a data transfer),
//               reason (why a port failed: kind, device, summary, system,
//               errno, hint, holders, notes; null when no port did); also
//               when the file, the sections or the port are refused before
//               the run (then code null for a refusal of the command line's
//               own)
//   wait        seconds, text: the amplifier's restart is awaited before exit
//   run-end     always the last event: completed, end ("completed",
//               "failed", "interrupted", "refused"), error, signal, status,
//               exit (the process's exit status), written (targets written
//               whole), targets (each chosen one: state, blocks_acked,
//               blocks_total, unconfirmed: the next block went out without
//               its reply checked), where (target, step, block; null for a
//               run that completed or never reached a target), must_include,
//               relay_open (the DISPLAY firmware may still relay the line:
//               must_include then begins with display)
//   lost        text, exit (no time): a unit of many ended without its
//               run-end (written by the many-units command, not by a run)
//   summary     the many-units report (cli/many_units/many_units.h), at the end of their events
//
// Steps are named as the run report names them: "pause", "adjust-baud-rate",
// "negotiate", "erase-flash", "erase-decoder-flash", "load-write-program",
// "send-program". Targets are "display", "control", "decoder"; null outside
// one. A reader takes a field it does not know as not there; a field of the
// wrong kind, an unknown target, state, step or end refuses the event.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli/render/json_text.h"
#include "cli/render/output.h"
#include "cli/run/run_events.h"
#include "cli/run/sections.h"

namespace cli {

enum class EventKind {
    kRunStart,
    kStep,
    kProgress,
    kLine,
    kTargetEnd,
    kFailure,
    kWait,
    kRunEnd,
    kLost,
    kSummary,
};
const char* EventKindName(EventKind kind);
// False when `name` is no event's.
bool EventKindOf(std::string_view name, EventKind* kind);

// One event: `kind` names it, and the member of that kind holds its fields
// (times in microseconds since the run began).
struct JsonEvent {
    EventKind kind = EventKind::kLine;
    std::string unit;
    Micros time = 0;
    RunStartEvent run_start;
    std::vector<LeftOutSection> left_out;
    StepEvent step;
    ProgressEvent progress;
    LineNoteEvent line;
    TargetEndEvent target_end;
    FailureEvent failure;
    RunEndEvent run_end;
    double wait_seconds = 0;
    std::string wait_text;
    // lost: what is known of the unit's end, and its exit status (-1: killed).
    std::string lost_text;
    int lost_exit = -1;
};

// The event as JSON (a summary is written by the report's own writer).
Json EventJson(const JsonEvent& e);
// Reads one event; "" or why it is none (which field, and what is wrong).
std::string ReadJsonEvent(const Json& o, JsonEvent* e);
// The same from one line of text.
std::string ReadJsonLine(std::string_view line, JsonEvent* e);

// The pieces the report shares with the events.
Json TargetJson(int target);  // its name, or null
Json TargetsJson(const std::vector<int>& targets);
Json ReasonJson(const PortReason& reason);
// What a run left in one target: target, state, blocks_acked, blocks_total,
// unconfirmed.
Json TargetStateJson(const TargetState& t);
// Where a run ended: target, step, block; null before any target.
Json WhereJson(const RunEndEvent& e);

// Reads the fields of one object, each checked for its kind; the first
// wrong one is kept as the reason. A field that is absent (or null where
// null is allowed) leaves the default.
class JsonFields {
public:
    JsonFields(const Json& o, std::string* why);
    bool Has(const char* key) const;
    bool IsNull(const char* key) const;
    std::string String(const char* key, bool required = false);
    double Number(const char* key, bool required = false, double otherwise = 0);
    std::int64_t Integer(const char* key, bool required = false, std::int64_t otherwise = 0);
    bool Bool(const char* key);
    Micros Seconds(const char* key, bool required = false);
    int Target(const char* key);  // a name or null
    std::vector<int> Targets(const char* key);
    // An array or object to read further; null when absent or null.
    const Json* Array(const char* key);
    const Json* Object(const char* key);
    void Fail(const std::string& why);
    bool ok() const { return why_->empty(); }

private:
    const Json* Field(const char* key, bool required, const char* kind, bool (Json::*is)() const noexcept);
    const Json& o_;
    std::string* why_;
};

// "" or why `o` is no target state.
std::string ReadTargetState(const Json& o, TargetState* t);
PortReason ReadReason(JsonFields& f);
// "" or why `o` is no "where" of a run-end.
std::string ReadWhere(const Json& o, RunEndEvent* e);

class JsonEvents final : public RunEvents {
public:
    // The clock starts here, until RunStart.
    explicit JsonEvents(TextOutput& out);
    void SetLeftOut(std::vector<LeftOutSection> left_out) { left_out_ = std::move(left_out); }
    // The run was refused before it began (the file, the sections): a
    // failure (code -1: none of the window's) and the run's end.
    void Refused(int code, const std::string& text, const std::string& caption, int exit);

    void RunStart(const RunStartEvent& e) override;
    void StepStart(const StepEvent& e) override;
    void Progress(const ProgressEvent& e) override;
    void LineNote(const LineNoteEvent& e) override;
    void TargetEnd(const TargetEndEvent& e) override;
    void Failure(const FailureEvent& e) override;
    void RunEnd(const RunEndEvent& e) override;
    // After the run: the amplifier may take data until `until` (program
    // clock); nothing when that has passed.
    void RestartWait(Micros until) override;

    static constexpr Micros kProgressEvery = 1'000'000;
    static constexpr int kDeciles = 10;
    // How long a failure and the run's end may wait to reach the reader.
    static constexpr std::chrono::milliseconds kFlushWithin{500};

private:
    JsonEvent Event(EventKind kind, const std::string& unit, Micros t) const;
    void Emit(const JsonEvent& e);
    // Writes `e` as the event `kind`, held in `part` of the JsonEvent.
    template <class E>
    void EmitAs(EventKind kind, E JsonEvent::*part, const E& e) {
        JsonEvent o = Event(kind, e.unit, e.time);
        o.*part = e;
        Emit(o);
    }

    TextOutput& out_;
    std::vector<LeftOutSection> left_out_;
    Micros start_ = 0;
    std::string unit_;
    Micros last_progress_ = 0;
    int next_decile_ = 1;
};

}  // namespace cli
