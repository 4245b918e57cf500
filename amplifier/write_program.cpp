// The write program the boot ROM runs after the upload:
//   host -> CPU  32 bytes    CPU -> host  r with r + sum = 0 (mod 256); the
//                            bitwise complement of r when the block could not
//                            be programmed
#include <algorithm>

#include "amplifier/model.h"
#include "protocol/WritePrograms.h"

namespace amplifier {

namespace {

std::uint8_t NegatedSum(const std::uint8_t* block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) sum += block[i];
    return static_cast<std::uint8_t>(-sum);
}

// Programs one 32-byte unit at `addr`. A cell only goes from 1 to 0, so the
// unit must lie inside the memory and hold no 0 where the data has a 1 (it
// was erased first); otherwise nothing is written and the result is false.
bool ProgramUnit(std::vector<std::uint8_t>& flash, std::size_t addr, const std::uint8_t* block) {
    if (addr + kBlockSize > flash.size()) return false;
    for (std::size_t i = 0; i < kBlockSize; ++i)
        if ((block[i] & ~flash[addr + i]) != 0) return false;
    for (std::size_t i = 0; i < kBlockSize; ++i) flash[addr + i] = block[i];
    return true;
}

}  // namespace

// Runs the uploaded program: one of the two write programs (the high-rate one
// with any bit-rate value at offset 43), or something that hangs.
void Model::ProgramStart(Cpu& c, Micros t) {
    const auto& ram = c.boot.ram;
    const bool high = ram.size() == kHighRateWriteProgramSize &&
                      std::equal(ram.begin(), ram.begin() + kBitRateByteOffset, HighRateWriteProgram) &&
                      std::equal(ram.begin() + kBitRateByteOffset + 1, ram.end(),
                                 HighRateWriteProgram + kBitRateByteOffset + 1);
    const bool low = !high && ram.size() == kLowRateWriteProgramSize &&
                     std::equal(ram.begin(), ram.end(), LowRateWriteProgram);
    if (!high && !low) {
        c.state = CpuState::kHung;
        transcript.Note(t, c.id, Happening::kUnknownProgram);
        return;
    }
    if (high) c.rate = RateForBitRateRegister(ram[kBitRateByteOffset]);
    c.state = CpuState::kWriteProgram;
    c.program = {};
    c.program.watchdog_deadline = t + tm.watchdog;
    ScheduleWatchdog(c, c.program.watchdog_deadline);
    transcript.Note(t, c.id, Happening::kProgramStarted, c.rate);
}

void Model::ScheduleWatchdog(Cpu& c, Micros t) {
    ScheduleFor(c, t, [this, &c](Micros when) {
        if (c.state != CpuState::kWriteProgram) return;
        if (when < c.program.watchdog_deadline) {
            ScheduleWatchdog(c, c.program.watchdog_deadline);
            return;
        }
        transcript.Note(when, c.id, Happening::kWatchdogReset);
        ResetCpu(c, when, AfterReset::kRunFirmware);
        SectionEnd(c.id, when);
    });
}

// Every byte taken feeds the watchdog; when the blocks stop, it resets the
// CPU. The reply to a block goes out before its unit is programmed, so a unit
// that fails shows in the reply to the next block; from the first failure on
// nothing is programmed and every reply is inverted.
void Model::ProgramByte(Cpu& c, std::uint8_t v, bool garbled, Micros t) {
    Cpu::WriteProgram& p = c.program;
    if (p.sleeping) return;
    if (garbled) {  // a framing error: the byte is dropped, the program has failed
        if (!p.failed) transcript.Note(t, c.id, Happening::kProgramFailed);
        p.failed = true;
        return;
    }
    p.watchdog_deadline = t + tm.watchdog;
    p.block[p.fill++] = v;
    if (p.fill < kBlockSize) return;
    p.fill = 0;
    const int index = p.block_index++;
    std::uint8_t reply = NegatedSum(p.block.data());
    if (p.failed) reply = static_cast<std::uint8_t>(~reply);
    const Micros done = Reply(c, c.id, Exchange::kChecksum, index, {reply}, t + tm.block_reply);
    ScheduleDropAfter(c.id, index, done);
    if (p.failed) return;
    if (ProgramUnit(flash_of(c.id), p.addr, p.block.data())) {
        p.addr += kBlockSize;
    } else {
        p.failed = true;
        transcript.Note(t, c.id, Happening::kProgramFailed);
    }
}

// A break reaches the write program as a framing error with a 0x00: it lets
// the watchdog reset the CPU within one count.
void Model::ProgramSeesBreak(Cpu& c, Micros t) {
    if (c.state != CpuState::kWriteProgram || c.program.sleeping) return;
    c.program.sleeping = true;
    c.program.watchdog_deadline = t + tm.watchdog_count;
    ScheduleWatchdog(c, c.program.watchdog_deadline);
}

}  // namespace amplifier
