#include "app/RunState.h"

#include <atomic>
#include <csignal>
#include <cstdio>

namespace app {
namespace {

// Set from a signal handler: plain lock-free atomics.
std::atomic<bool> g_stop_requested{false};
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr std::uint32_t kBlockBytes = 32;

const char* SignalName(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return nullptr;
    }
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "DISPLAY: partly written (blocks 22 of 189 acknowledged)"
std::string TargetLine(int t, const TargetReport& r) {
    std::string line = std::string(TargetName(t)) + ": ";
    switch (r.state) {
        case TargetState::kUntouched: return line + "untouched";
        case TargetState::kErased: return line + "erased (nothing written)";
        case TargetState::kWritten: return line + "written";
        case TargetState::kPartlyWritten:
            return line + "partly written (blocks " + std::to_string(r.blocks_acked) + " of " +
                   std::to_string(r.blocks_total) + " acknowledged)";
    }
    return line;
}

// Where the run ended: "in DISPLAY before block 23 of 189 (send-program)".
std::string Where(const RunReport& r) {
    if (r.target < 0) return "before its first target";
    const bool interrupted = r.end == RunEnd::kInterrupted;
    std::string where = std::string("in ") + TargetName(r.target);
    if (r.step == RunStep::kNone) return where + " before its first exchange";
    if (r.step == RunStep::kPause) return where + (interrupted ? " during the pause before it" : " in the pause");
    if (r.step == RunStep::kSendProgram && r.block > 0) {
        return where + (interrupted ? " before block " : " at block ") + std::to_string(r.block) + " of " +
               std::to_string(r.targets[r.target].blocks_total) + " (send-program)";
    }
    return where + (interrupted ? " before " : " at ") + RunStepName(r.step);
}

}  // namespace

const char* TargetStateName(TargetState s) {
    switch (s) {
        case TargetState::kUntouched: return "untouched";
        case TargetState::kErased: return "erased";
        case TargetState::kPartlyWritten: return "partly-written";
        case TargetState::kWritten: return "written";
    }
    return "";
}

const char* RunStepName(RunStep s) {
    switch (s) {
        case RunStep::kNone: return "none";
        case RunStep::kPause: return "pause";
        case RunStep::kAdjustBaudRate: return "adjust-baud-rate";
        case RunStep::kNegotiate: return "negotiate";
        case RunStep::kEraseFlash: return "erase-flash";
        case RunStep::kEraseDecoderFlash: return "erase-decoder-flash";
        case RunStep::kLoadWriteProgram: return "load-write-program";
        case RunStep::kSendProgram: return "send-program";
    }
    return "";
}

const char* RunEndName(RunEnd e) {
    switch (e) {
        case RunEnd::kNone: return "none";
        case RunEnd::kRunning: return "running";
        case RunEnd::kCompleted: return "completed";
        case RunEnd::kFailed: return "failed";
        case RunEnd::kInterrupted: return "interrupted";
    }
    return "";
}

const char* TargetName(int target) {
    static const char* const kNames[3] = {"DISPLAY", "CONTROL", "DECODER"};
    return target >= 0 && target < 3 ? kNames[target] : "";
}

std::vector<int> RunReport::Unfinished() const {
    std::vector<int> left;
    for (int t = 0; t < 3; ++t)
        if (targets[t].chosen && targets[t].state != TargetState::kWritten) left.push_back(t);
    return left;
}

bool RunReport::Reached() const { return target >= 0; }

void RunRecorder::Begin(const bool chosen[3], const std::uint32_t sizes[3]) {
    report_ = RunReport{};
    report_.end = RunEnd::kRunning;
    for (int t = 0; t < 3; ++t) {
        report_.targets[t].chosen = chosen[t];
        if (chosen[t])
            report_.targets[t].blocks_total =
                static_cast<std::uint32_t>((std::uint64_t{sizes[t]} + kBlockBytes - 1) / kBlockBytes + 1);
    }
}

void RunRecorder::EnterTarget(int target) {
    if (!running() || target < 0 || target > 2) return;
    report_.target = target;
    report_.step = RunStep::kNone;
    report_.block = 0;
}

void RunRecorder::EnterStep(RunStep step) {
    if (!running() || report_.target < 0) return;
    report_.step = step;
    report_.block = step == RunStep::kSendProgram ? report_.targets[report_.target].blocks_acked + 1 : 0;
}

void RunRecorder::EraseStarted() {
    if (!running() || report_.target < 0) return;
    TargetReport& t = report_.targets[report_.target];
    if (t.state == TargetState::kUntouched) t.state = TargetState::kErased;
}

void RunRecorder::BlockAcknowledged() {
    if (!running() || report_.target < 0) return;
    TargetReport& t = report_.targets[report_.target];
    ++t.blocks_acked;
    t.state = t.blocks_acked >= t.blocks_total ? TargetState::kWritten : TargetState::kPartlyWritten;
    report_.block = t.blocks_acked + 1;
}

void RunRecorder::Failed(int error) {
    if (!running()) return;
    report_.end = RunEnd::kFailed;
    report_.error = error;
}

void RunRecorder::Interrupted(int signal) {
    if (!running()) return;
    report_.end = RunEnd::kInterrupted;
    report_.signal = signal;
}

void RunRecorder::Completed() {
    if (!running()) return;
    report_.end = RunEnd::kCompleted;
    report_.step = RunStep::kNone;
    report_.block = 0;
}

void RequestRunStop(int signal) {
    g_stop_signal.store(signal, std::memory_order_relaxed);
    g_stop_requested.store(true, std::memory_order_release);
}

bool RunStopRequested() { return g_stop_requested.load(std::memory_order_acquire); }

int RunStopSignal() { return g_stop_signal.load(std::memory_order_relaxed); }

void ClearRunStop() {
    g_stop_requested.store(false, std::memory_order_release);
    g_stop_signal.store(0, std::memory_order_relaxed);
}

std::vector<std::string> RunEndLines(const RunReport& r) {
    std::vector<std::string> lines;
    if ((r.end != RunEnd::kFailed && r.end != RunEnd::kInterrupted) || !r.Reached()) return lines;
    if (r.end == RunEnd::kInterrupted) {
        const char* name = SignalName(r.signal);
        lines.push_back(std::string("Stopped on ") + (name ? name : "request") + " " + Where(r) + ".");
    } else {
        lines.push_back("Stopped by the failure " + Where(r) + ".");
    }
    for (int t = 0; t < 3; ++t)
        if (r.targets[t].chosen) lines.push_back(TargetLine(t, r.targets[t]));
    const std::vector<int> left = r.Unfinished();
    if (left.empty()) {
        lines.push_back("Every chosen target is written.");
        return lines;
    }
    std::string names, only;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (i > 0) {
            names += i + 1 == left.size() ? " and " : ", ";
            only += ",";
        }
        names += TargetName(left[i]);
        only += Lower(TargetName(left[i]));
    }
    lines.push_back("A new run must include " + names + " (--only " + only + ").");
    return lines;
}

}  // namespace app
