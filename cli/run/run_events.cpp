#include "cli/run/run_events.h"

namespace cli {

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
