#include "cli/run_watcher.h"

#include <algorithm>

#include "app/ErrorTable.h"
#include "app/Unit1.h"
#include "cli/text.h"

namespace cli {
namespace {

constexpr std::int64_t kBlockSize = 32;
constexpr const char* kTotalTimePrefix = "Total time = ";

// The window's status texts, and the step each one names.
struct StepText {
    const char* status;
    const char* step;
};
constexpr StepText kSteps[] = {
    {"Adjusting baud rate ...", "adjust"},
    {"Erasing flash memory ...", "erase"},
    {"Erasing 8MB flash memory ...", "erase-decoder"},
    {"Loading flash write program ...", "upload"},
    {"Negociating to DISPLAY CPU ...", "negotiate-display"},
    {"Negociating to CONTROL CPU ...", "negotiate-control"},
    {"Loading DISPLAY Program ...", "send"},
    {"Loading CONTROL Program ...", "send"},
    {"Loading DECODER Program ...", "send"},
    {"Plese wait 8 second ...", "pause"},
    {"Plese wait 5 second ...", "pause"},
};

}  // namespace

std::string StepName(const std::string& status) {
    for (const StepText& s : kSteps)
        if (status == s.status) return s.step;
    return {};
}

RunWatcher::RunWatcher(TForm1& form, RunEvents& sink) : form_(form), sink_(sink) {}

void RunWatcher::Begin(RunStartEvent start) {
    start.time = platform::clock().Now();
    unit_ = start.unit;
    targets_ = start.targets;
    index_ = 0;
    written_.clear();
    // The status shown before START ("Press START button ...") is no step.
    status_ = form_.StatusBar1->SimpleText;
    step_.clear();
    in_send_ = false;
    running_ = true;
    target_start_ = -1;
    sink_.RunStart(start);
}

int RunWatcher::CurrentTarget() const { return index_ < targets_.size() ? targets_[index_] : kNoTarget; }

void RunWatcher::Repainted() { Look(platform::clock().Now()); }

void RunWatcher::Look(Micros t) {
    if (!running_) return;
    // The raw bytes first: most looks find the same step.
    const AnsiString status = form_.StatusBar1->SimpleText;
    if (status != status_) {
        if (in_send_) {
            // A transfer step only gives way to the next when its section
            // went out whole.
            const int target = CurrentTarget();
            TargetEndEvent e{unit_, t, target, 0, target_start_ >= 0 ? t - target_start_ : 0};
            e.size = static_cast<std::uint32_t>(target == 0   ? form_.FileInfo.DisplaySize
                                                : target == 1 ? form_.FileInfo.ControlSize
                                                              : form_.FileInfo.DecoderSize);
            written_.push_back(target);
            ++index_;
            target_start_ = -1;
            sink_.TargetEnd(e);
        }
        status_ = status;
        step_ = StepName(status);
        step_start_ = t;
        in_send_ = step_ == "send";
        sent_in_step_ = 0;
        history_.clear();
        // The line that sums up the run is no step: the run has ended
        // well, and the completion box is to follow.
        if (status.starts_with(kTotalTimePrefix)) {
            step_.clear();
            Finish(t, true, 0);
            return;
        }
        if (target_start_ < 0 && step_ != "pause") target_start_ = t;
        sink_.StepStart({unit_, t, CurrentTarget(), step_, Printable(Utf8FromAnsi(status))});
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
    p.target = CurrentTarget();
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

void RunWatcher::Box(int code, const std::string& text_utf8, const std::string& caption_utf8) {
    sink_.BeforeBox();
    if (!running_ || code < 0) return;
    FailureEvent e;
    e.unit = unit_;
    e.time = platform::clock().Now();
    e.code = code;
    e.text = text_utf8;
    e.caption = caption_utf8;
    e.target = step_.empty() ? kNoTarget : CurrentTarget();
    e.step = step_;
    e.status = Printable(Utf8FromAnsi(status_));
    if (in_send_) {
        // A file error strikes while the next block is read; any other once
        // the block (or part of it) has gone.
        const bool reading_file = code == kErrReadFileFailed || code == kErrFileFormatError;
        e.block = reading_file ? sent_in_step_ / kBlockSize : (sent_in_step_ + kBlockSize - 1) / kBlockSize - 1;
    }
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
    RunEndEvent e;
    e.unit = unit_;
    e.time = t;
    e.completed = completed;
    e.status = Printable(Utf8FromAnsi(form_.StatusBar1->SimpleText));
    e.exit = exit;
    e.written = written_;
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

void RunWatcher::Sent(Micros t, const std::uint8_t*, std::size_t n) {
    if (in_send_) sent_in_step_ += static_cast<std::int64_t>(n);
    Look(t);
}

void RunWatcher::Received(Micros t, const std::uint8_t*, std::size_t) { Look(t); }

void RunWatcher::Lost(Micros t, bool reading) {
    Look(t);
    Note(t, reading ? "line lost while reading" : "line lost while writing");
}

}  // namespace cli
