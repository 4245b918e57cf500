// CPU negotiation: a text command to the running firmware, answered with five
// bytes whose first four name the CPU that took it.
#include "app/Unit1.h"
#include "app/error_table.h"

namespace {
//   tool -> amplifier  "WriteCont\n" (command 1) or "WriteFlash\n" (command 2), once
//   amplifier -> tool  "DISP" + 1 byte (DISPLAY CPU) or "CONT" + 1 byte (CONTROL CPU)
constexpr char kWriteCont[] = "WriteCont\n";
constexpr char kWriteFlash[] = "WriteFlash\n";
constexpr char kDisplayName[] = "DISP";
constexpr char kControlName[] = "CONT";
constexpr int kNameSize = 4;    // compared exactly; byte 5 is not examined
constexpr int kReplySize = 5;
constexpr int kReads = 5;       // five-byte reads of at most 225 ms each
constexpr const char* kDisplayStatus = "Negociating to DISPLAY CPU ...";
constexpr const char* kControlStatus = "Negociating to CONTROL CPU ...";

}  // namespace

int TForm1::Negotiate(int command, int cpu) {
    if (BeginStep(app::RunStep::kNegotiate) != 1) return 0;
    ShowStepBar(kReads);
    SetStepBar(0);
    ShowStatus(cpu == 0 ? kDisplayStatus : kControlStatus);
    Repaint();

    const char* text = command == 1 ? kWriteCont : kWriteFlash;
    const int length = command == 1 ? int(sizeof kWriteCont) - 1 : int(sizeof kWriteFlash) - 1;
    // 250 or 255 ms at most; written once, however many reads follow.
    if (Comm->Write(text, length) != 1) return ReportError(kErrCanNotWritePort);
    // The DISPLAY firmware now passes the line on to the CONTROL CPU; the
    // CONTROL firmware erases the decoder flash on "WriteFlash".
    if (cpu == 0) Run.RelayAsked();
    if (command == 2 && cpu == 1) Run.EraseAsked();

    for (int attempt = 0; attempt < kReads; attempt++) {
        StepBarIt();
        unsigned char reply[kReplySize] = {};
        // 225 ms at most, or 200 ms after a byte with no next one. A short
        // reply is dropped with its read; the command is not repeated.
        if (Comm->Read(reply, kReplySize) != 1) continue;
        // A reply to "WriteFlash" came through the relay: the CONTROL
        // firmware took it, whatever name it gave. It erases the decoder
        // flash, and the section it then waits for ends the relay.
        if (command == 2 && cpu == 1) {
            Run.Erased();
            Run.RelayEnds();
        }
        if (MatchBytes(reply, cpu == 0 ? kDisplayName : kControlName, kNameSize)) return 1;
        return ReportError(cpu == 0 ? kErrNegociateDisplayCpu : kErrNegociateControlCpu);
    }
    return ReportError(kErrNoResponseFromCpu);
}
