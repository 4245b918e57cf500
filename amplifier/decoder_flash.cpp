// The CONTROL firmware's work on the 8 MiB decoder flash, after the tool's
// second "WriteFlash\n":
//   CONT -> host 0xAA and the erased 64 KiB sectors (2 bytes, high first), once erased
//   host -> CONT 32-byte blocks            CONT -> host the negated sum of each block
// The decoder section ends when no byte has come for a while.
#include <algorithm>

#include "amplifier/model.h"

namespace amplifier {

namespace {

constexpr std::uint8_t kDecoderErased = 0xAA;
constexpr std::size_t kDecoderSector = 64 * 1024;
constexpr std::uint16_t kDecoderSectors = kDecoderFlashSize / kDecoderSector;

std::uint8_t NegatedSum(const std::uint8_t* block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) sum += block[i];
    return static_cast<std::uint8_t>(-sum);
}

// Programs one 32-byte unit at `addr`, as the write program does, except that
// a unit of 32 bytes 0xFF changes no cell and is skipped wherever it lies: the
// block that closes an 8 MiB section is one.
bool ProgramDecoderUnit(std::vector<std::uint8_t>& flash, std::size_t addr, const std::uint8_t* block) {
    if (std::all_of(block, block + kBlockSize, [](std::uint8_t b) { return b == kErasedByte; })) return true;
    if (addr + kBlockSize > flash.size()) return false;
    for (std::size_t i = 0; i < kBlockSize; ++i)
        if ((block[i] & ~flash[addr + i]) != 0) return false;
    for (std::size_t i = 0; i < kBlockSize; ++i) flash[addr + i] = block[i];
    return true;
}

}  // namespace

void Model::StartDecoderErase(Micros t) {
    transcript.Note(t, Target::kDecoder, Happening::kEraseStart);
    ScheduleFor(control(), t + tm.decoder_erase, [this, epoch = decoder.epoch](Micros when) {
        if (epoch == decoder.epoch) DecoderErased(when);
    });
}

void Model::DecoderErased(Micros t) {
    auto& f = flash_of(Target::kDecoder);
    std::fill(f.begin(), f.end(), kErasedByte);
    transcript.Note(t, Target::kDecoder, Happening::kEraseDone);
    const Micros done = Reply(control(), Target::kDecoder, Exchange::kDecoderErase,
                              NextOccurrence(Target::kDecoder, Exchange::kDecoderErase),
                              {kDecoderErased, static_cast<std::uint8_t>(kDecoderSectors >> 8),
                               static_cast<std::uint8_t>(kDecoderSectors & 0xFF)},
                              t);
    const std::uint64_t epoch = decoder.epoch;
    decoder = {};
    decoder.state = DecoderState::kTakingBlocks;
    decoder.epoch = epoch;
    decoder.deadline = done + tm.decoder_idle;
    ScheduleDecoderIdle(decoder.deadline);
}

void Model::ScheduleDecoderIdle(Micros t) {
    ScheduleFor(control(), t, [this, epoch = decoder.epoch](Micros when) {
        if (epoch != decoder.epoch || decoder.state != DecoderState::kTakingBlocks) return;
        if (when < decoder.deadline)
            ScheduleDecoderIdle(decoder.deadline);
        else
            EndDecoder(when);
    });
}

// The CONTROL firmware programs a block into the decoder flash before it
// answers; from the first failure on nothing is programmed and every reply is
// inverted.
void Model::DecoderByte(std::uint8_t v, Micros t) {
    DecoderTransfer& d = decoder;
    d.deadline = t + tm.decoder_idle;
    d.block[d.fill++] = v;
    if (d.fill < kBlockSize) return;
    d.fill = 0;
    const int index = d.block_index++;
    if (!d.failed) {
        if (ProgramDecoderUnit(flash_of(Target::kDecoder), d.addr, d.block.data())) {
            d.addr += kBlockSize;
        } else {
            d.failed = true;
            transcript.Note(t, Target::kDecoder, Happening::kProgramFailed);
        }
    }
    std::uint8_t reply = NegatedSum(d.block.data());
    if (d.failed) reply = static_cast<std::uint8_t>(~reply);
    const Micros done =
        Reply(control(), Target::kDecoder, Exchange::kChecksum, index, {reply}, t + tm.decoder_block_program);
    ScheduleDropAfter(Target::kDecoder, index, done);
}

void Model::EndDecoder(Micros t) {
    const bool was_taking = decoder.state == DecoderState::kTakingBlocks;
    decoder.state = DecoderState::kIdle;
    ++decoder.epoch;
    if (relay == Relay::kToControlFirmware) EndRelay(t);
    if (was_taking) SectionEnd(Target::kDecoder, t);
}

}  // namespace amplifier
