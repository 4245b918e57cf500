// Watches the window through a run of START and tells a RunEvents sink what
// happens: which target and step (as the run report names them), how far the
// section has gone, each target written, a failure with where it struck and
// why a port failed, and the end with what each target holds.
//
// It looks at the window at every repaint, and at every call on the serial
// line (as the line observer of the thread that runs START), so that a long
// wait that repaints nothing still gives signs of life.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "cli/run_events.h"
#include "platform/serial/line_observer.h"

class TForm1;
namespace platform {
struct PortFailure;
}

namespace cli {

class RunWatcher final : public platform::LineObserver {
public:
    RunWatcher(TForm1& form, RunEvents& sink);

    // The run is about to start with these targets (in order); its time is
    // taken here.
    void Begin(RunStartEvent start);
    // The window repainted.
    void Repainted();
    // A box is about to be shown: from the window's error table (code) or
    // another (-1), with why a port failed if one did.
    void Box(int code, const std::string& text_utf8, const std::string& caption_utf8,
             const platform::PortFailure* failure);
    // START returned. (A run that shows its total time has already ended
    // there, completed, with exit status 0.)
    void End(bool completed, int exit);

    // LineObserver: line events become notes, every call a look at the window.
    void Opened(Micros t, const std::string& device) override;
    void Closed(Micros t) override;
    void LineSet(Micros t, const platform::LineSettings& s, bool ok) override;
    void Break(Micros t, bool on, bool ok) override;
    void Purge(Micros t, bool rx, bool tx, bool ok) override;
    void Sent(Micros t, const std::uint8_t* data, std::size_t n) override;
    void Received(Micros t, const std::uint8_t* data, std::size_t n) override;
    void Lost(Micros t, bool reading) override;

    // How far back the speed is measured.
    static constexpr Micros kRateWindow = 3'000'000;
    // Less than this measured, and no speed is given.
    static constexpr Micros kRateMinSpan = 300'000;

private:
    void Look(Micros t);
    void Finish(Micros t, bool completed, int exit);
    void Note(Micros t, std::string text);
    ProgressEvent Progress(Micros t) const;

    TForm1& form_;
    RunEvents& sink_;
    std::string unit_;
    bool running_ = false;
    std::string status_;           // the status text of the step running, as the window holds it
    int target_ = kNoTarget;       // the run report's, at the step's start
    std::string step_;
    Micros step_start_ = 0;
    Micros target_start_ = -1;
    bool in_send_ = false;         // the step running is a section transfer
    bool written_[kTargetCount] = {false, false, false};
    std::vector<int> written_order_;
    bool has_reason_ = false;      // a port failure seen since the last failure event
    PortReason reason_;
    struct Point {
        Micros t;
        std::int64_t done;
    };
    std::deque<Point> history_;
};

}  // namespace cli
