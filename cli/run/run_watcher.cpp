#include "cli/run/run_watcher.h"

#include <algorithm>
#include <cstring>

#include "cli/base/text.h"
#include "platform/serial/port_failure.h"

namespace cli {
namespace {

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

int TargetOf(const app::RunReport& r) { return updatefile::IsTarget(r.target) ? r.target : kNoTarget; }

// The exit status a run's end implies: 0 completed, 10 + the code of the
// failure reported (1 without one), 128 + the signal that stopped it.
int ExitOf(const app::RunReport& r) {
    constexpr int kReportedBase = 10;
    constexpr int kSignalBase = 128;
    switch (r.end) {
        case app::RunEnd::kCompleted: return 0;
        case app::RunEnd::kFailed: return r.error >= 0 ? kReportedBase + r.error : 1;
        case app::RunEnd::kInterrupted: return r.signal > 0 ? kSignalBase + r.signal : 1;
        default: return 1;
    }
}

}  // namespace

RunWatcher::RunWatcher(RunEvents& sink) : sink_(sink) {}

void RunWatcher::Begin(RunStartEvent start) {
    start.time = platform::clock().Now();
    unit_ = start.unit;
    status_raw_.clear();
    progress_ = ProgressEvent{};
    progress_.unit = unit_;
    target_start_ = -1;
    written_order_.clear();
    has_reason_ = false;
    end_ = RunEndEvent{};
    end_.unit = unit_;
    history_.clear();
    running_ = true;
    begun_ = true;
    stopped_ = false;
    sink_.RunStart(start);
}

void RunWatcher::StepShown(const app::RunReport& r, const char* status) {
    if (!running_) return;
    const Micros t = platform::clock().Now();
    status_raw_ = status;
    history_.clear();
    progress_.time = t;
    progress_.target = TargetOf(r);
    progress_.step = r.step;
    progress_.status = Printable(Utf8FromAnsi(status_raw_));
    progress_.step_elapsed = 0;
    step_start_ = t;
    progress_.transfer = r.step == app::RunStep::kSendProgram && progress_.target != kNoTarget;
    progress_.done = 0;
    progress_.size = progress_.transfer ? r.targets[progress_.target].size : 0;
    progress_.bytes_per_second = 0;
    progress_.seconds_left = -1;
    if (target_start_ < 0 && r.step != app::RunStep::kPause) target_start_ = t;
    sink_.StepStart({unit_, t, progress_.target, progress_.step, progress_.status});
    Tell(t);
}

void RunWatcher::StepBar(int position, int max) {
    if (!running_) return;
    progress_.bar_visible = true;
    progress_.bar_min = 0;
    progress_.bar_max = max;
    progress_.bar_position = position;
    if (!status_raw_.empty()) Tell(platform::clock().Now());
}

void RunWatcher::BlockSent(const app::RunReport&, std::uint32_t n) {
    if (!running_ || !progress_.transfer) return;
    // The section goes out block by block: what has gone is up to this one.
    progress_.done = std::min<std::int64_t>(std::int64_t{n} * updatefile::kBlockBytes, progress_.size);
    const Micros t = platform::clock().Now();
    // The speed is that of the data: the port's opening before the first
    // block does not count.
    if (n == 1) history_.clear();
    history_.push_back({t, progress_.done});
    while (history_.size() > 2 && t - history_[1].t >= kRateWindow) history_.pop_front();
    const Point& a = history_.front();
    if (t - a.t >= kRateMinSpan && progress_.done > a.done) {
        progress_.bytes_per_second =
            static_cast<double>(progress_.done - a.done) * 1e6 / static_cast<double>(t - a.t);
        progress_.seconds_left = static_cast<double>(progress_.size - progress_.done) / progress_.bytes_per_second;
    }
    Tell(t);
}

void RunWatcher::Tell(Micros t) {
    progress_.time = t;
    progress_.step_elapsed = t - step_start_;
    sink_.Progress(progress_);
}

void RunWatcher::TargetEnded(const app::RunReport& r, int target) {
    if (!running_ || !updatefile::IsTarget(target)) return;
    const Micros t = platform::clock().Now();
    written_order_.push_back(target);
    sink_.TargetEnd({unit_, t, target, r.targets[target].size, target_start_ >= 0 ? t - target_start_ : 0});
    target_start_ = -1;
}

void RunWatcher::Box(const platform::PortFailure* failure) {
    sink_.BeforeBox();
    // The port's own box comes first, the window's error after it: the
    // reason goes with the failure that follows.
    if (failure) {
        has_reason_ = true;
        reason_ = ReasonOf(*failure);
    }
}

void RunWatcher::Failed(const app::RunReport& r, const app::RunFailure& f) {
    if (!running_ || f.code < 0) return;
    FailureEvent e;
    e.unit = unit_;
    e.time = platform::clock().Now();
    e.code = f.code;
    e.text = Utf8FromAnsi(f.text);
    e.caption = Utf8FromAnsi(f.caption);
    e.target = TargetOf(r);
    if (e.target != kNoTarget) {
        e.step = r.step;
        if (r.step == app::RunStep::kSendProgram) e.block = r.block;
    }
    e.status = progress_.status;
    e.has_reason = has_reason_;
    e.reason = reason_;
    has_reason_ = false;
    sink_.Failure(e);
}

void RunWatcher::RunEnded(const app::RunReport& r, const char* status) {
    if (!running_) return;
    running_ = false;
    stopped_ = true;
    RunEndEvent& e = end_;
    e.time = platform::clock().Now();
    e.completed = r.end == app::RunEnd::kCompleted;
    e.end = RunOutcomeOf(r.end);
    e.error = r.end == app::RunEnd::kFailed ? r.error : -1;
    e.signal = r.end == app::RunEnd::kInterrupted ? r.signal : 0;
    e.status = Printable(Utf8FromAnsi(e.completed ? std::string(status) : status_raw_));
    e.exit = ExitOf(r);
    e.written = written_order_;
    e.targets.clear();
    for (int target = 0; target < kTargetCount; ++target) {
        const app::TargetReport& t = r.targets[target];
        if (!t.chosen) continue;
        e.targets.push_back({target, t.state, t.blocks_acked, t.blocks_total,
                             t.block_unconfirmed || t.erase_unconfirmed});
    }
    e.must_include = r.Unfinished();
    e.relay_open = r.relay_open && !e.completed;
    if (!e.completed && TargetOf(r) != kNoTarget) {
        e.where_target = r.target;
        e.where_step = r.step;
        if (r.step == app::RunStep::kSendProgram) e.where_block = r.block;
    }
    sink_.RunStopped(e);
}

void RunWatcher::Returned(int exit) {
    if (!begun_) return;
    if (!stopped_) {
        // START returned without a run's end told (refused before its first
        // step): it failed as the window reported it.
        running_ = false;
        stopped_ = true;
        end_.time = platform::clock().Now();
        end_.end = RunOutcome::kFailed;
        end_.exit = exit >= 0 ? exit : 1;
        end_.status = Printable(Utf8FromAnsi(status_raw_));
        sink_.RunStopped(end_);
    }
    if (exit >= 0) {
        end_.exit = exit;
        end_.completed = end_.completed && exit == 0;
    }
}

void RunWatcher::RestartWait(const app::RunReport&, std::int64_t until) {
    if (begun_) sink_.RestartWait(until);
}

void RunWatcher::Finish(int exit) {
    if (!begun_) return;
    begun_ = false;
    end_.exit = exit;
    end_.time = platform::clock().Now();
    sink_.RunEnd(end_);
}

void RunWatcher::Note(Micros t, std::string text) {
    // The port a completed run leaves open closes after its end.
    if (!begun_ || (stopped_ && end_.completed)) return;
    sink_.LineNote({unit_, t, std::move(text)});
}

void RunWatcher::Opened(Micros t, const std::string& device) { Note(t, "open " + Printable(device)); }

void RunWatcher::Closed(Micros t) { Note(t, "close"); }

void RunWatcher::LineSet(Micros t, const platform::LineSettings& s, bool ok) {
    Note(t, "line " + platform::DescribeLine(s) + (ok ? "" : " (refused)"));
}

void RunWatcher::Break(Micros t, bool on, bool ok) {
    Note(t, std::string(on ? "break on" : "break off") + (ok ? "" : " (refused)"));
}

void RunWatcher::Lost(Micros t, bool reading) {
    Note(t, reading ? "line lost while reading" : "line lost while writing");
}

}  // namespace cli
