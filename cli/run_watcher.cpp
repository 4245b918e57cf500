#include "cli/run_watcher.h"

#include <algorithm>

#include "app/RunState.h"
#include "app/Unit1.h"
#include "cli/text.h"
#include "platform/serial/port_failure.h"

namespace cli {
namespace {

constexpr const char* kTotalTimePrefix = "Total time = ";

PortReason ReasonOf(const platform::PortFailure& f) {
    PortReason r;
    r.kind = platform::PortFailureKindName(f.kind);
    r.device = Printable(f.device);
    r.summary = Printable(platform::DescribePortFailure(f));
    r.system = Printable(f.reason);
    r.error_number = f.error_number;
    r.hint = f.hint;
    for (const platform::PortHolder& h : f.holders) r.holders.emplace_back(h.pid, Printable(h.name));
    r.notes = f.notes;
    return r;
}

}  // namespace

RunWatcher::RunWatcher(TForm1& form, RunEvents& sink) : form_(form), sink_(sink) {}

void RunWatcher::Begin(RunStartEvent start) {
    start.time = platform::clock().Now();
    unit_ = start.unit;
    // The status shown before START ("Press START button ...") is no step.
    status_ = form_.StatusBar1->SimpleText;
    step_.clear();
    target_ = kNoTarget;
    in_send_ = false;
    target_start_ = -1;
    for (bool& w : written_) w = false;
    written_order_.clear();
    has_reason_ = false;
    running_ = true;
    sink_.RunStart(start);
}

void RunWatcher::Repainted() { Look(platform::clock().Now()); }

void RunWatcher::Look(Micros t) {
    if (!running_) return;
    const app::RunReport& run = form_.Run.report();
    if (run.end == app::RunEnd::kNone) return;  // START has not begun its run yet
    // A target is written once its closing block is acknowledged.
    for (int target = 0; target < kTargetCount; ++target) {
        if (written_[target] || run.targets[target].state != app::TargetState::kWritten) continue;
        written_[target] = true;
        written_order_.push_back(target);
        const std::int32_t sizes[3] = {form_.FileInfo.DisplaySize, form_.FileInfo.ControlSize,
                                       form_.FileInfo.DecoderSize};
        sink_.TargetEnd({unit_, t, target, static_cast<std::uint32_t>(sizes[target]),
                         target_start_ >= 0 ? t - target_start_ : 0});
        target_start_ = -1;
    }
    // The raw bytes first: most looks find the same step. Every step sets
    // its status text after the run report has entered it.
    const AnsiString status = form_.StatusBar1->SimpleText;
    if (status != status_) {
        status_ = status;
        step_start_ = t;
        history_.clear();
        // The line that sums up the run is no step: the run has ended
        // well, and the completion box is to follow.
        if (status.starts_with(kTotalTimePrefix)) {
            step_.clear();
            in_send_ = false;
            Finish(t, true, 0);
            return;
        }
        target_ = run.target >= 0 && run.target < kTargetCount ? run.target : kNoTarget;
        step_ = app::RunStepName(run.step);
        in_send_ = run.step == app::RunStep::kSendProgram;
        if (target_start_ < 0 && run.step != app::RunStep::kPause) target_start_ = t;
        sink_.StepStart({unit_, t, target_, step_, Printable(Utf8FromAnsi(status))});
    }
    ProgressEvent p = Progress(t);
    if (p.transfer) {
        // The speed is that of the data: the port's opening before the
        // first block does not count.
        if (!history_.empty() && history_.back().done == 0) history_.clear();
        history_.push_back({t, p.done});
        while (history_.size() > 2 && t - history_[1].t >= kRateWindow) history_.pop_front();
        const Point& a = history_.front();
        if (t - a.t >= kRateMinSpan && p.done > a.done) {
            p.bytes_per_second = static_cast<double>(p.done - a.done) * 1e6 / static_cast<double>(t - a.t);
            p.seconds_left = static_cast<double>(p.size - p.done) / p.bytes_per_second;
        }
    }
    sink_.Progress(p);
}

ProgressEvent RunWatcher::Progress(Micros t) const {
    ProgressEvent p;
    p.unit = unit_;
    p.time = t;
    p.target = target_;
    p.step = step_;
    p.status = Printable(Utf8FromAnsi(status_));
    p.step_elapsed = t - step_start_;
    p.bar_visible = form_.ProgressBar1->Visible;
    p.bar_min = form_.ProgressBar1->Min;
    p.bar_max = form_.ProgressBar1->Max;
    p.bar_position = form_.ProgressBar1->Position;
    if (in_send_ && p.target != kNoTarget) {
        const UpdateFileInfo& info = form_.FileInfo;
        const std::int64_t starts[3] = {info.DisplayStart, info.ControlStart, info.DecoderStart};
        const std::int64_t sizes[3] = {static_cast<std::uint32_t>(info.DisplaySize),
                                       static_cast<std::uint32_t>(info.ControlSize),
                                       static_cast<std::uint32_t>(info.DecoderSize)};
        // The section is read from the accepted file block by block: where
        // the file stands is how much of it has gone out.
        const DWORD at = SetFilePointer(form_.hWriteFile, 0, nullptr, FILE_CURRENT);
        if (at != INVALID_SET_FILE_POINTER) {
            p.transfer = true;
            p.size = sizes[p.target];
            p.done = std::clamp<std::int64_t>(static_cast<std::int64_t>(at) - starts[p.target], 0, p.size);
        }
    }
    return p;
}

void RunWatcher::Box(int code, const std::string& text_utf8, const std::string& caption_utf8,
                     const platform::PortFailure* failure) {
    sink_.BeforeBox();
    // The port's own box comes first, the window's error 0 after it: the
    // reason goes with the failure that follows.
    if (failure) {
        has_reason_ = true;
        reason_ = ReasonOf(*failure);
    }
    if (!running_ || code < 0) return;
    const app::RunReport& run = form_.Run.report();
    FailureEvent e;
    e.unit = unit_;
    e.time = platform::clock().Now();
    e.code = code;
    e.text = text_utf8;
    e.caption = caption_utf8;
    if (run.target >= 0 && run.target < kTargetCount) {
        e.target = run.target;
        e.step = app::RunStepName(run.step);
        if (run.step == app::RunStep::kSendProgram) e.block = run.block;
    }
    e.status = Printable(Utf8FromAnsi(status_));
    e.has_reason = has_reason_;
    e.reason = reason_;
    has_reason_ = false;
    sink_.Failure(e);
}

void RunWatcher::End(bool completed, int exit) {
    if (!running_) return;
    const Micros t = platform::clock().Now();
    Look(t);
    Finish(t, completed, exit);
}

void RunWatcher::Finish(Micros t, bool completed, int exit) {
    if (!running_) return;
    running_ = false;
    const app::RunReport& run = form_.Run.report();
    RunEndEvent e;
    e.unit = unit_;
    e.time = t;
    e.completed = completed;
    // At the total time the report has not yet heard of the completion.
    e.end = completed ? "completed" : app::RunEndName(run.end);
    e.error = run.end == app::RunEnd::kFailed ? run.error : -1;
    e.signal = run.end == app::RunEnd::kInterrupted ? run.signal : 0;
    e.status = Printable(Utf8FromAnsi(form_.StatusBar1->SimpleText));
    e.exit = exit;
    e.written = written_order_;
    for (int target = 0; target < kTargetCount; ++target) {
        const app::TargetReport& r = run.targets[target];
        if (!r.chosen) continue;
        e.targets.push_back({target, app::TargetStateName(r.state), r.blocks_acked, r.blocks_total});
        if (r.state != app::TargetState::kWritten) e.must_include.push_back(target);
    }
    if (!completed && run.target >= 0 && run.target < kTargetCount) {
        e.where_target = run.target;
        e.where_step = app::RunStepName(run.step);
        if (run.step == app::RunStep::kSendProgram) e.where_block = run.block;
    }
    sink_.RunEnd(e);
}

void RunWatcher::Note(Micros t, std::string text) {
    if (!running_) return;
    sink_.LineNote({unit_, t, std::move(text)});
}

// Each note after a look: a port opened by a step comes under that step.
void RunWatcher::Opened(Micros t, const std::string& device) {
    Look(t);
    Note(t, "open " + Printable(device));
}

void RunWatcher::Closed(Micros t) {
    Look(t);
    Note(t, "close");
}

void RunWatcher::LineSet(Micros t, const platform::LineSettings& s, bool ok) {
    Look(t);
    Note(t, "line " + platform::DescribeLine(s) + (ok ? "" : " (refused)"));
}

void RunWatcher::Break(Micros t, bool on, bool ok) {
    Look(t);
    Note(t, std::string(on ? "break on" : "break off") + (ok ? "" : " (refused)"));
}

void RunWatcher::Purge(Micros t, bool, bool, bool) { Look(t); }

void RunWatcher::Sent(Micros t, const std::uint8_t*, std::size_t) { Look(t); }

void RunWatcher::Received(Micros t, const std::uint8_t*, std::size_t) { Look(t); }

void RunWatcher::Lost(Micros t, bool reading) {
    Look(t);
    Note(t, reading ? "line lost while reading" : "line lost while writing");
}

}  // namespace cli
