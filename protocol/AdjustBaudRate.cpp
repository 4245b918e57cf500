// Boot-mode entry and bit-rate adjustment.
//
// With the break, the DISPLAY CPU drops into its boot ROM, which measures the
// bit rate from the 0x00 bytes that follow and answers 0x00 once it has locked
// on. Without the break the same 0x00 exchange checks that the running
// firmware (or a relayed boot ROM) hears us at this rate.
#include "app/Unit1.h"
#include "app/error_table.h"
#include "app/restart_guard.h"

namespace {
// The exchange:
//   tool -> CPU  break sequence (TComm::SendBreak), only when noBreak is 0
//   tool -> CPU  0x00, once per cycle
//   CPU -> tool  0x00 ends the adjustment; any other byte is ignored
constexpr unsigned char kSyncByte = 0x00;    // sent, and expected back
constexpr int kAttempts = 3;                 // each opens the port afresh
constexpr int kCyclesPerAttempt = 6;         // 0x00 out, one-byte read back
constexpr int kBarMax = 7;                   // 1 + one step per cycle
constexpr const char* kStatusText = "Adjusting baud rate ...";

}  // namespace

int TForm1::AdjustBaudRate(int port, int rate, int noBreak) {
    if (BeginStep(app::RunStep::kAdjustBaudRate) != 1) return 0;
    ShowStepBar(kBarMax);
    ShowStatus(kStatusText);
    Repaint();

    // Without a break, a write program (or the decoder's receiver) that an
    // earlier run left listening would take the 0x00 probes as data: wait
    // until it has surely given up. Only a run that comes soon after another
    // ever waits here. A break resets the CPU into its boot ROM, whatever it
    // ran: nothing to wait for.
    if (noBreak != 0 &&
        !app::WaitForQuietReceivers([this] { return !(Run.running() && app::RunStopRequested()); }))
        return StopRun();

    // Even a port open on the same port at the same rate is replaced.
    if (CommOpen == 1) delete Comm;
    CommOpen = 0;

    for (int attempt = 0; attempt < kAttempts; attempt++) {
        // Between two attempts: a run asked to stop stops here.
        if (attempt > 0 && KeepRunning() != 1) return 0;
        SetStepBar(1);
        Repaint();
        if (CommOpen != 1) Comm = new TComm();
        CommOpen = 1;
        // Ends with a 10-byte read of up to 250 ms whose bytes are dropped.
        if (Comm->Open(port, rate) != 1) return ReportError(kErrCanNotOpenPort);
        if (noBreak == 0) Comm->SendBreak();  // about 2.1 s; its result says nothing

        for (int cycle = 0; cycle < kCyclesPerAttempt; cycle++) {
            StepBarIt();
            unsigned char out = kSyncByte;
            // One byte: 205 ms at most; 0 means the driver did not take it.
            if (Comm->Write(&out, 1) != 1) return ReportError(kErrCanNotWritePort);
            unsigned char in = 0xFF;
            // One byte: gives up after 205 ms on a silent line; a miss or
            // another byte only moves on to the next cycle.
            if (Comm->Read(&in, 1) == 1 && in == kSyncByte) return 1;
        }
        delete Comm;
        CommOpen = 0;
    }
    return ReportError(kErrCheckComPortConnection);
}
