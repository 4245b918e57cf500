// Program data transfer: one section of the update file in 32-byte blocks,
// each answered by a checksum byte, closed by one block of 32 bytes 0xFF.
//
// The receiver (the write program, or the CONTROL firmware for the decoder
// flash) places blocks by counting; no address ever goes on the line.
#include "app/Unit1.h"
#include "app/error_table.h"
#include "app/restart_guard.h"
#include "protocol/block_reply.h"

namespace {
//   tool -> amplifier  32 section bytes (0xFF after the section's end)
//   amplifier -> tool  r, with (r + sum of the 32 bytes) mod 256 == 0 (BlockReply)
//   ...                after the block holding the last byte: 32 x 0xFF, answered 0x20
constexpr int kBlockSize = static_cast<int>(protocol::kBlockSize);
constexpr unsigned char kPad = 0xFF;
constexpr unsigned int kRepaintEvery = 1024;  // section bytes between repaints
constexpr const char* kStatusTexts[] = {
    "Loading DISPLAY Program ...",
    "Loading CONTROL Program ...",
    "Loading DECODER Program ...",
};

}  // namespace

int TForm1::SendProgram(int port, int rate, int target, unsigned int size) {
    if (BeginStep(app::RunStep::kSendProgram) != 1) return 0;
    // The receiver takes the line as data until it has had none for a while:
    // count from the last exchange with it, however the step ends.
    struct NoteAtExit {
        app::DataReceiver receiver;
        ~NoteAtExit() { app::NoteDataReceiver(receiver); }
    } note{target == 2 ? app::DataReceiver::kDecoderBlocks : app::DataReceiver::kWriteProgram};
    ShowStepBar(static_cast<int>((size / kBlockSize) & 0xFFFF));  // the bar holds 16 bits
    SetStepBar(0);
    if (target >= 0 && target <= 2) ShowStatus(kStatusTexts[target]);

    // The write program now listens at the full rate: reopen the port at it.
    if (CommOpen == 1) delete Comm;
    Comm = new TComm();
    CommOpen = 1;
    // Ends with a 10-byte read of up to 250 ms whose bytes are dropped.
    if (Comm->Open(port, rate) != 1) return ReportError(kErrCanNotOpenPort);

    unsigned int count = 0;
    // An empty section has nothing to read: only the closing 0xFF block goes.
    bool endOfSection = size == 0;
    bool lastBlock = false;
    for (;;) {
        ProgressBar1->StepIt();
        ProgressBar2->StepIt();
        if (count % kRepaintEvery == 0) Repaint();

        unsigned char block[kBlockSize];
        for (unsigned char& b : block) b = kPad;
        if (endOfSection) {
            lastBlock = true;
        } else {
            for (int i = 0; i < kBlockSize; i++) {
                DWORD got = 0;
                // One byte per call; none delivered is the end of the file.
                if (!ReadFile(hWriteFile, &block[i], 1, &got, nullptr)) return ReportError(kErrReadFileFailed);
                if (got == 0) return ReportError(kErrFileFormatError);
                count++;
                if (count >= size) {
                    endOfSection = true;
                    break;
                }
            }
        }

        // 360 ms at most for the block; 205 ms at most for its reply. A short
        // count is an error: no block is sent twice.
        if (Comm->Write(block, kBlockSize) != 1) return ReportError(kErrCanNotWritePort);
        Run.BlockSent();
        unsigned char reply = 0;
        if (Comm->Read(&reply, 1) != 1) return ReportError(kErrCommPortRead);
        if (reply != protocol::BlockReply(block, kBlockSize)) return ReportError(kErrReplyDataCheckSum);
        Run.BlockAcknowledged();
        if (lastBlock) return 1;
        // Between two blocks: a run asked to stop stops here.
        if (KeepRunning() != 1) return 0;
    }
}
