// A CPU's boot ROM, as the tool meets it:
//   host -> CPU  0x00 at 19200 bps or less   CPU -> host  0x00 at that rate (locked on)
//   host -> CPU  0x55                        CPU -> host  0xAA erased, 0xFF erase failed
//   host -> CPU  2 size bytes, high first    CPU -> host  each byte echoed
//   host -> CPU  the program                 CPU -> host  each byte echoed, then 0xAA
// and then it runs the program from RAM.
#include "amplifier/model.h"

namespace amplifier {

namespace {

constexpr std::uint8_t kAdjustByte = 0x00;
constexpr std::uint32_t kBootMaxRate = 19200;
constexpr std::uint8_t kEraseRequest = 0x55;
constexpr std::uint8_t kErased = 0xAA;
constexpr std::uint8_t kEraseFailed = 0xFF;
constexpr std::uint8_t kUploadDone = 0xAA;
constexpr std::uint8_t kUploadRefused = 0xFF;  // a size of 0 or beyond the RAM area
// The program goes to 0xFFE080 and up to the end of RAM.
constexpr std::size_t kMaxUpload = H8sChip::kRamEnd - H8sChip::kLoadAddress;

}  // namespace

void Model::BootRomStart(Cpu& c, Micros t) {
    c.state = CpuState::kBootAdjust;
    c.rate = 0;
    transcript.Note(t, c.id, Happening::kBootRom);
}

// The boot ROM measures the rate of a 0x00 at 19200 bps or less, locks its
// channel to it and answers; it ignores anything else.
void Model::BootRomAdjust(Cpu& c, const TxByte& b) {
    if (!b.frame_ok || b.byte != kAdjustByte || b.rate > kBootMaxRate) return;
    c.rate = b.rate;
    c.state = CpuState::kBootReady;
    transcript.Note(b.end, c.id, Happening::kLockedOn, c.rate);
    Reply(c, c.id, Exchange::kBitRate, NextOccurrence(c.id, Exchange::kBitRate), {kAdjustByte}, b.end + tm.boot_reply);
}

// The boot ROM answers each byte and waits until its answer has left before
// it reads the receive register again. A byte that arrives while the one
// before still waits there is lost (an overrun); the ROM does not clear the
// overrun, so its channel takes nothing more until a reset.
void Model::BootRomByte(Cpu& c, std::uint8_t v, bool garbled, Micros t) {
    Cpu::BootRom& boot = c.boot;
    if (boot.rdr_full) {
        transcript.Note(t, c.id, Happening::kOverrun);
        c.state = CpuState::kHung;
        return;
    }
    if (t >= boot.free_at) {
        BootRomTakes(c, v, garbled, t);
        return;
    }
    boot.rdr_full = true;
    ScheduleFor(c, boot.free_at, [this, &c, v, garbled](Micros when) {
        if (!c.boot.rdr_full || c.state == CpuState::kHung) return;
        c.boot.rdr_full = false;
        BootRomTakes(c, v, garbled, when);
    });
}

void Model::BootRomTakes(Cpu& c, std::uint8_t v, bool garbled, Micros t) {
    // Every byte it answers holds the ROM for the answer's time.
    const Micros answered = t + tm.boot_reply + ByteTime(c.rate);
    switch (c.state) {
        case CpuState::kBootReady:
            if (garbled) return;  // a framing error: the boot ROM takes nothing
            if (v == kAdjustByte) {
                Reply(c, c.id, Exchange::kBitRate, NextOccurrence(c.id, Exchange::kBitRate), {kAdjustByte},
                      t + tm.boot_reply);
                c.boot.free_at = answered;
            } else if (v == kEraseRequest) {
                StartErase(c, t);
            }
            return;
        case CpuState::kBootSize:
            SizeByte(c, v, t);
            c.boot.free_at = answered;
            return;
        case CpuState::kBootUpload:
            UploadByte(c, v, t);
            c.boot.free_at = answered;
            return;
        default: return;
    }
}

void Model::StartErase(Cpu& c, Micros t) {
    c.state = CpuState::kBootErasing;
    c.boot.erase_index = NextOccurrence(c.id, Exchange::kErase);
    const bool fail = HasFault(FaultKind::kEraseFails, c.id, c.boot.erase_index);
    transcript.Note(t, c.id, Happening::kEraseStart);
    ScheduleFor(c, t + tm.flash_erase, [this, &c, fail](Micros when) {
        if (c.state == CpuState::kBootErasing) EraseDone(c, when, fail);
    });
}

void Model::EraseDone(Cpu& c, Micros t, bool fail) {
    if (fail) {
        transcript.Note(t, c.id, Happening::kEraseFailed);
        c.state = CpuState::kBootReady;
        Reply(c, c.id, Exchange::kErase, c.boot.erase_index, {kEraseFailed}, t);
        return;
    }
    auto& f = flash_of(c.id);
    std::fill(f.begin(), f.end(), kErasedByte);
    transcript.Note(t, c.id, Happening::kEraseDone);
    c.state = CpuState::kBootSize;
    c.boot.size_count = 0;
    Reply(c, c.id, Exchange::kErase, c.boot.erase_index, {kErased}, t);
}

// The boot ROM echoes each size byte as it comes; a fault at this upload's
// size echo answers both bytes together after the second.
void Model::SizeByte(Cpu& c, std::uint8_t v, Micros t) {
    Cpu::BootRom& boot = c.boot;
    const int upload = Occurrences(c.id, Exchange::kSizeEcho);
    if (boot.size_count == 0) {
        boot.size_hi = v;
        boot.size_count = 1;
        boot.size_deferred = HasPositionalFault(c.id, Exchange::kSizeEcho, upload);
        if (!boot.size_deferred) Reply(c, c.id, Exchange::kSizeEcho, upload, {v}, t + tm.boot_reply);
        return;
    }
    boot.size_count = 0;
    NextOccurrence(c.id, Exchange::kSizeEcho);
    const Micros done = boot.size_deferred
                            ? Reply(c, c.id, Exchange::kSizeEcho, upload, {boot.size_hi, v}, t + tm.boot_reply)
                            : Reply(c, c.id, Exchange::kSizeEcho, upload, {v}, t + tm.boot_reply);
    const std::size_t size = static_cast<std::size_t>(boot.size_hi) << 8 | v;
    if (size == 0 || size > kMaxUpload) {
        c.tx.Queue(done, kUploadRefused, c.rate);
        return;
    }
    boot.upload_size = size;
    boot.loaded = 0;
    c.state = CpuState::kBootUpload;
}

// The boot ROM stores the program from 0xFFE080 on and echoes every byte.
void Model::UploadByte(Cpu& c, std::uint8_t v, Micros t) {
    Cpu::BootRom& boot = c.boot;
    if (boot.loaded >= boot.upload_size) return;  // the program is about to start
    const int offset = static_cast<int>(boot.loaded++);
    c.ram[H8sChip::kLoadAddress - H8sChip::kRamStart + offset] = v;
    const Micros done = Reply(c, c.id, Exchange::kEcho, offset, {v}, t + tm.boot_reply);
    if (boot.loaded < boot.upload_size) return;
    const Micros end = Reply(c, c.id, Exchange::kFinal, NextOccurrence(c.id, Exchange::kFinal), {kUploadDone}, done);
    // The boot ROM jumps to the program once the 0xAA has left.
    ScheduleFor(c, end, [this, &c](Micros when) {
        if (c.state == CpuState::kBootUpload) ProgramStart(c, when);
    });
}

}  // namespace amplifier
