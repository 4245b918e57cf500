// What an update run has done to each target, and how it ended.
//
// START and its steps fill a RunRecorder (TForm1::Run) as they go; front ends
// read its RunReport when the run is over (or while it runs, between two
// repaints) to say what a failed or interrupted run left behind, in lines
// for a person (RunEndLines) or as data (the names below are stable strings
// for machine-readable output).
//
// The run can be asked to stop (RequestRunStop, safe in a signal handler):
// it then stops at its next point between two exchanges with the amplifier
// (before a step, between two blocks of a data transfer, between two
// half-second steps of a pause), never inside one. It ends as a failure ends
// (bars reset, port object destroyed and so the port closed, controls
// enabled) but without a message box, and the report says "interrupted".
// Nothing of this shows in a run that is not asked to stop.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace app {

// What a target's flash holds after the run.
enum class TargetState : std::uint8_t {
    kUntouched,      // "untouched": no erase was asked for
    kErased,         // "erased": an erase was asked for (it may not have
                     // finished); no block acknowledged
    kPartlyWritten,  // "partly-written": some blocks acknowledged, not all
    kWritten,        // "written": every block, the closing one included
};

// The steps of a run, by the operation that carries each out.
enum class RunStep : std::uint8_t {
    kNone,               // "none": between steps (or before the first)
    kPause,              // "pause": the pause before CONTROL or DECODER
    kAdjustBaudRate,     // "adjust-baud-rate"
    kNegotiate,          // "negotiate"
    kEraseFlash,         // "erase-flash"
    kEraseDecoderFlash,  // "erase-decoder-flash"
    kLoadWriteProgram,   // "load-write-program"
    kSendProgram,        // "send-program": the data transfer, block by block
};

enum class RunEnd : std::uint8_t {
    kNone,         // "none": no run has started
    kRunning,      // "running"
    kCompleted,    // "completed": the completion box came
    kFailed,       // "failed": a step reported an error
    kInterrupted,  // "interrupted": stopped on request
};

const char* TargetStateName(TargetState s);
const char* RunStepName(RunStep s);
const char* RunEndName(RunEnd e);
// "DISPLAY", "CONTROL", "DECODER" for 0, 1, 2.
const char* TargetName(int target);

struct TargetReport {
    bool chosen = false;  // its check box was checked at START
    TargetState state = TargetState::kUntouched;
    std::uint32_t blocks_acked = 0;  // blocks of its data transfer acknowledged
    std::uint32_t blocks_total = 0;  // ceil(size / 32) + 1: the data and the closing all-0xFF block
};

struct RunReport {
    RunEnd end = RunEnd::kNone;
    int error = -1;      // kFailed: the code reported; -1 otherwise
    int signal = 0;      // kInterrupted: the signal that asked for the stop (0: another request)
    // Where it ended (or is, while running): the target of the write
    // sequence (0..2), -1 before the first; the step; in a data transfer the
    // block, numbered from 1: the one that failed, or the next one that an
    // interrupted run did not send. 0 outside a data transfer.
    int target = -1;
    RunStep step = RunStep::kNone;
    std::uint32_t block = 0;
    TargetReport targets[3];

    // The chosen targets a new run must include: those not written.
    std::vector<int> Unfinished() const;
    // True once a write sequence has begun, i.e. the amplifier may have been
    // talked to. A run refused before that left every target untouched.
    bool Reached() const;
};

// The recorder the run fills. Calls outside a run (a step called on its own)
// change nothing.
class RunRecorder {
public:
    // START has begun: the chosen targets and their section sizes.
    void Begin(const bool chosen[3], const std::uint32_t sizes[3]);
    // Before the pause and the write sequence of `target`.
    void EnterTarget(int target);
    void EnterStep(RunStep step);
    // The current target's flash is being erased (the request has gone out).
    void EraseStarted();
    // One block of the current data transfer has been acknowledged.
    void BlockAcknowledged();
    void Failed(int error);
    void Interrupted(int signal);
    void Completed();

    bool running() const { return report_.end == RunEnd::kRunning; }
    const RunReport& report() const { return report_; }

private:
    RunReport report_;
};

// Asks a running update to stop at its next point between two exchanges.
// Async-signal-safe. `signal` is remembered for the report.
void RequestRunStop(int signal);
bool RunStopRequested();
int RunStopSignal();
// Withdraws the request (a new run may start).
void ClearRunStop();

// What a failed or interrupted run left behind, in a few lines for a person:
// where it ended, each chosen target's state, and which targets a new run
// must include (both as the window's options and as `--only` takes them).
// Nothing for a run that completed or never reached the amplifier.
std::vector<std::string> RunEndLines(const RunReport& r);

}  // namespace app
