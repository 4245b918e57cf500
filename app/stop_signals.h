// The signals that end a program: SIGINT and SIGTERM ask a running update to
// stop at its next point between two exchanges (app::RequestRunStop) and say
// so on standard error; a second one while stopping ends the process at once
// (exit status 128 + its number). A program that wants to go on when its
// terminal goes away also takes SIGHUP: the run goes on, and output that
// can no longer be written is dropped by the writes that fail.
#pragma once

namespace app {

struct StopSignalSetup {
    const char* program = "ampflash";  // names the program in its messages (kept, not copied)
    bool keep_on_hangup = false;       // SIGHUP: noted, the program goes on
    int wake_fd = -1;                  // gets one byte at a stop request (an event loop's notifier)
    void (*wake)() = nullptr;          // called at a stop request; must be safe in a signal handler
};

// Installs the handlers (whatever the dispositions inherited: a background
// job inherits SIGINT ignored).
void InstallStopSignals(const StopSignalSetup& setup);

// The decoder flash erase is under way: no point to stop at until it ends,
// and a stop request says so and how long that may take.
void SetDecoderEraseUnderWay(bool under_way);

// The run is over and what it left is known: from now on SIGINT and SIGTERM
// only cut the wait that follows (WaitCut), whatever came before; nothing
// ends the process at once any more.
void RunIsOver();
bool WaitCut();

}  // namespace app
