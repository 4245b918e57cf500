#include "cli/run/run_events.h"

namespace cli {

namespace {

// Each end of a run: the run record's, by its name, or the command line's own.
struct OutcomeRow {
    RunOutcome outcome;
    app::RunEnd end;
    const char* own_name;  // null: the run record's name for `end`
};
constexpr OutcomeRow kOutcomes[] = {
    {RunOutcome::kNone, app::RunEnd::kNone, nullptr},
    {RunOutcome::kCompleted, app::RunEnd::kCompleted, nullptr},
    {RunOutcome::kFailed, app::RunEnd::kFailed, nullptr},
    {RunOutcome::kInterrupted, app::RunEnd::kInterrupted, nullptr},
    {RunOutcome::kRefused, app::RunEnd::kNone, "refused"},
};

const char* NameOf(const OutcomeRow& row) { return row.own_name ? row.own_name : app::RunEndName(row.end); }

}  // namespace

const char* RunOutcomeName(RunOutcome o) {
    for (const OutcomeRow& row : kOutcomes)
        if (row.outcome == o) return NameOf(row);
    return "";
}

bool RunOutcomeOf(const std::string& name, RunOutcome* o) {
    for (const OutcomeRow& row : kOutcomes) {
        if (name == NameOf(row)) {
            *o = row.outcome;
            return true;
        }
    }
    return false;
}

RunOutcome RunOutcomeOf(app::RunEnd end) {
    for (const OutcomeRow& row : kOutcomes)
        if (!row.own_name && row.end == end) return row.outcome;
    return RunOutcome::kNone;
}

void EventFanout::RunStart(const RunStartEvent& e) {
    for (RunEvents* s : sinks_) s->RunStart(e);
}
void EventFanout::StepStart(const StepEvent& e) {
    for (RunEvents* s : sinks_) s->StepStart(e);
}
void EventFanout::Progress(const ProgressEvent& e) {
    for (RunEvents* s : sinks_) s->Progress(e);
}
void EventFanout::LineNote(const LineNoteEvent& e) {
    for (RunEvents* s : sinks_) s->LineNote(e);
}
void EventFanout::TargetEnd(const TargetEndEvent& e) {
    for (RunEvents* s : sinks_) s->TargetEnd(e);
}
void EventFanout::BeforeBox() {
    for (RunEvents* s : sinks_) s->BeforeBox();
}
void EventFanout::Failure(const FailureEvent& e) {
    for (RunEvents* s : sinks_) s->Failure(e);
}
void EventFanout::RunStopped(const RunEndEvent& e) {
    for (RunEvents* s : sinks_) s->RunStopped(e);
}
void EventFanout::RestartWait(Micros until) {
    for (RunEvents* s : sinks_) s->RestartWait(until);
}
void EventFanout::RunEnd(const RunEndEvent& e) {
    for (RunEvents* s : sinks_) s->RunEnd(e);
}

}  // namespace cli
