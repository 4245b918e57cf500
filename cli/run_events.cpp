#include "cli/run_events.h"

namespace cli {

const char* TargetName(int target) {
    static constexpr const char* kNames[kTargetCount] = {"display", "control", "decoder"};
    return target >= 0 && target < kTargetCount ? kNames[target] : "";
}

const char* TargetCaption(int target) {
    static constexpr const char* kCaptions[kTargetCount] = {"DISPLAY", "CONTROL", "DECODER"};
    return target >= 0 && target < kTargetCount ? kCaptions[target] : "";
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
void EventFanout::RunEnd(const RunEndEvent& e) {
    for (RunEvents* s : sinks_) s->RunEnd(e);
}

}  // namespace cli
