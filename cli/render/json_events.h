// write --json: the run as JSON lines on standard output, one object per
// event, for programs that drive the tool.
//
// Every object has "event" and "time" (seconds since the run began, to the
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
//
// Steps are named as the run report names them: "pause", "adjust-baud-rate",
// "negotiate", "erase-flash", "erase-decoder-flash", "load-write-program",
// "send-program". Targets are "display", "control", "decoder"; null outside
// one.
#pragma once

#include <QJsonObject>

#include <string>
#include <vector>

#include "cli/render/output.h"
#include "cli/run/run_events.h"
#include "cli/run/sections.h"

namespace cli {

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

private:
    QJsonObject Event(const char* name, const std::string& unit, Micros t) const;
    void Emit(const QJsonObject& o);

    TextOutput& out_;
    std::vector<LeftOutSection> left_out_;
    Micros start_ = 0;
    std::string unit_;
    Micros last_progress_ = 0;
    int next_decile_ = 1;
};

// A target as JSON: its name, or null.
QJsonValue TargetJson(int target);
QJsonObject ReasonJson(const PortReason& reason);
// What a run left in one target: target, state, blocks_acked, blocks_total,
// unconfirmed.
QJsonObject TargetStateJson(const TargetState& t);

// ---- Reading back what JsonEvents writes ----

// A target's name (kNoTarget for null or an unknown name).
int TargetOfJson(const QJsonValue& v);
// False when the object is no target state (an unknown target or state).
bool ReadTargetState(const QJsonObject& o, TargetState* t);
PortReason ReadReason(const QJsonObject& o);

// One event as read: `event` names it, and the member of that kind holds
// its fields (times in microseconds since the run began).
struct JsonEvent {
    std::string event;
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
};
// False when `o` is none of the events above, or one of them with a field
// of the wrong kind.
bool ReadJsonEvent(const QJsonObject& o, JsonEvent* e);

}  // namespace cli
