// Upload of the flash write program into the RAM of a CPU in boot mode.
//
// The boot ROM echoes the two size bytes and every program byte, answers 0xAA
// after the last one and then runs the program from 0xFFE080.
#include "app/restart_guard.h"
#include "app/Unit1.h"
#include "protocol/write_programs.h"
#include "app/error_table.h"

namespace {
//   tool -> CPU  size, high byte first (2 bytes)
//   CPU -> tool  the same 2 bytes
//   tool -> CPU  next block of size / 10 bytes (the last holds the rest)
//   CPU -> tool  the same bytes                  (repeated to the last byte)
//   CPU -> tool  0xAA                            upload complete
constexpr int kSizeBytes = 2;
constexpr int kBlockDivisor = 10;         // block = size / 10 bytes: 73 for both images
constexpr int kBufferSize = 256;          // one block and its echo
static_assert(kHighRateWriteProgramSize / kBlockDivisor <= kBufferSize &&
                  kLowRateWriteProgramSize / kBlockDivisor <= kBufferSize,
              "a block of the image must fit the send and receive buffers");
constexpr unsigned char kUploadDone = 0xAA;
constexpr unsigned long kLoadAddress = 0xFFE080;     // where the boot ROM puts byte 0
constexpr unsigned long kBitRateAddress = 0xFFE0AB;  // the bit-rate value (offset 43)
constexpr int kBarMax = 10;
constexpr const char* kStatusText = "Loading flash write program ...";

// The image and the bit-rate value by the selected rate. The value N sets the
// channel to 19.6608 MHz / (32 * (N + 1)): 10 for 57600, 15 for 38400 (which
// the stored image already holds). 0 means: leave the byte as stored.
struct ImageChoice {
    unsigned int rate;
    const unsigned char* image;
    int size;
    unsigned char bitRateValue;
};
constexpr ImageChoice kImages[] = {
    {57600, HighRateWriteProgram, kHighRateWriteProgramSize, 10},
    {38400, HighRateWriteProgram, kHighRateWriteProgramSize, 15},
    {19200, LowRateWriteProgram, kLowRateWriteProgramSize, 0},
    {9600, LowRateWriteProgram, kLowRateWriteProgramSize, 0},
};


const ImageChoice& ChooseImage(int rate) {
    for (const ImageChoice& c : kImages)
        if (c.rate == static_cast<unsigned int>(rate)) return c;
    return kImages[3];  // the window offers only the four rates above
}
}  // namespace

int TForm1::LoadWriteProgram(int rate) {
    if (BeginStep(app::RunStep::kLoadWriteProgram) != 1) return 0;
    // Once uploaded, the program takes the line as data until its watchdog
    // restarts the CPU; whatever the outcome, count from the end of this step.
    struct NoteAtExit {
        ~NoteAtExit() { app::NoteDataReceiver(app::DataReceiver::kWriteProgram); }
    } note;
    const ImageChoice& choice = ChooseImage(rate);

    ShowStepBar(kBarMax);
    SetStepBar(1);
    ShowStatus(kStatusText);
    Repaint();

    const unsigned char size[kSizeBytes] = {static_cast<unsigned char>((choice.size >> 8) & 0xFF),
                                            static_cast<unsigned char>(choice.size & 0xFF)};
    // Writes of n bytes take at most 5 ms * n + 200 ms; reads give up then,
    // or 200 ms after a byte with no next one. Any short count is an error.
    if (Comm->Write(size, kSizeBytes) != 1) return ReportError(kErrCanNotWritePort);
    unsigned char sizeEcho[kSizeBytes] = {};
    if (Comm->Read(sizeEcho, kSizeBytes) != 1) return ReportError(kErrNoResponseFromCpuSize);  // 210 ms
    if (sizeEcho[0] != size[0] || sizeEcho[1] != size[1]) return ReportError(kErrBadResponseSize);

    const int blockSize = choice.size / kBlockDivisor;
    unsigned long address = kLoadAddress;
    int sent = 0;
    while (sent < choice.size) {
        unsigned char block[kBufferSize];
        int count = 0;
        while (count < blockSize && sent < choice.size) {
            unsigned char b = choice.image[sent];
            if (address == kBitRateAddress && choice.bitRateValue != 0) b = choice.bitRateValue;
            block[count++] = b;
            sent++;
            address++;
        }
        if (Comm->Write(block, count) != 1) return ReportError(kErrCanNotWritePort);
        StepBarIt();
        unsigned char echo[kBufferSize];
        if (Comm->Read(echo, count) != 1) return ReportError(kErrNoResponseFromCpu);  // 565 ms for 73
        for (int i = 0; i < count; i++)
            if (echo[i] != block[i]) return ReportError(kErrWritingProgramVerify);
    }

    // The program is in and runs: its watchdog restarts the CPU, and with it
    // ends any relay of the line to it.
    Run.RelayEnds();
    unsigned char done = 0;
    if (Comm->Read(&done, 1) != 1) return ReportError(kErrNoResponseFromCpu);  // 205 ms
    if (done != kUploadDone) return ReportError(kErrBadResponseEndAA);
    return 1;
}
