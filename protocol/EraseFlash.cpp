// Flash erase handshakes: the boot ROM's erase of a CPU's flash, and the
// running firmware's report that the 8 MB decoder flash has been erased.
#include "app/Unit1.h"
#include "app/error_table.h"
#include "app/restart_guard.h"
#include "app/stop_signals.h"
#include "platform/win32/comm_read_times.h"

namespace {
// EraseFlash:
//   tool -> CPU  0x55          erase request, once
//   CPU -> tool  0xAA          erased
//   CPU -> tool  0xFF          erase failed
//   CPU -> tool  anything else ignored
constexpr unsigned char kEraseRequest = 0x55;
constexpr unsigned char kErased = 0xAA;
constexpr unsigned char kEraseFailed = 0xFF;
constexpr int kErasePolls = 20;  // one-byte reads of at most 205 ms: ~4.1 s
constexpr const char* kEraseStatus = "Erasing flash memory ...";

// EraseDecoderFlash:
//   CPU -> tool  0xAA, x, x    erase finished (bytes 2 and 3 not examined)
//   other three-byte messages are ignored
constexpr int kDecoderMessageSize = 3;
constexpr unsigned char kDecoderErased = 0xAA;
constexpr int kDecoderPolls = 100;  // three-byte reads of at most 215 ms: ~21.5 s
// The most that may lie between two bytes of one message: the read's
// interval time-out.
constexpr platform::Micros kDecoderByteGapUs = 200'000;
constexpr const char* kDecoderStatus = "Erasing 8MB flash memory ...";

}  // namespace

int TForm1::EraseFlash() {
    if (BeginStep(app::RunStep::kEraseFlash) != 1) return 0;
    ShowStepBar(kErasePolls);
    SetStepBar(0);
    ShowStatus(kEraseStatus);
    Repaint();

    unsigned char request = kEraseRequest;
    if (Comm->Write(&request, 1) != 1) return ReportError(kErrCanNotWritePort);  // 205 ms at most
    Run.EraseAsked();

    for (int poll = 0; poll < kErasePolls; poll++) {
        StepBarIt();
        Repaint();
        unsigned char reply = 0;
        // 205 ms at most; nothing within it is just a poll used up.
        if (Comm->Read(&reply, 1) != 1) continue;
        if (reply == kEraseFailed) {
            Run.Erased();  // answered: what the flash holds is no longer its old contents
            return ReportError(kErrFlashEraseError);
        }
        if (reply == kErased) {
            Run.Erased();
            return 1;
        }
    }
    return ReportError(kErrNoResponseFromCpu);
}

int TForm1::EraseDecoderFlash() {
    // Not a point to stop at: the erase began with the negotiation, and once
    // it ends the amplifier waits for blocks. This wait runs to its end; so
    // the time from which the amplifier no longer waits is known.
    Run.EnterStep(app::RunStep::kEraseDecoderFlash);
    app::SetDecoderEraseUnderWay(true);
    struct NoteAtExit {
        ~NoteAtExit() {
            app::SetDecoderEraseUnderWay(false);
            app::NoteDataReceiver(app::DataReceiver::kDecoderBlocks);
        }
    } note;
    ShowStepBar(kDecoderPolls);
    SetStepBar(0);
    ShowStatus(kDecoderStatus);
    Repaint();

    // The bytes of the previous read when it came up short. A message that
    // begins at the very end of one read's time-out is cut in two: that read
    // takes its start, the next one the rest, and neither read is whole.
    unsigned char held[kDecoderMessageSize] = {};
    int heldCount = 0;
    platform::Micros heldLastByte = 0;
    for (int poll = 0; poll < kDecoderPolls; poll++) {
        StepBarIt();  // no repaint while waiting
        unsigned char message[kDecoderMessageSize] = {};
        int received = 0;
        // 215 ms at most, or 200 ms after a byte with no next one.
        const int whole = Comm->Read(message, kDecoderMessageSize, &received);
        if (whole == 1 && message[0] == kDecoderErased) return 1;
        const platform::ReadByteTimes times = platform::LatestReadByteTimes(Comm->hComm);
        // The held start and this read's bytes are one message when no more
        // than the interval time-out lay between its bytes, as if one read
        // had taken them all. Bytes further apart are still no message.
        if (heldCount > 0 && heldCount + received >= kDecoderMessageSize && held[0] == kDecoderErased &&
            times.first >= 0 && times.first - heldLastByte <= kDecoderByteGapUs) {
            return 1;
        }
        heldCount = whole == 1 ? 0 : received;  // for the next read only
        for (int i = 0; i < heldCount; i++) held[i] = message[i];
        heldLastByte = times.last;
    }
    // A missing answer is reported as an erase error, not as silence.
    return ReportError(kErrFlashEraseError);
}
