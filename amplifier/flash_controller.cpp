/*
 * Models one CPU's flash registers and cells. While SWE is set, writes to the flash address space
 * fill a 32-byte latch for a single unit. A P request in FLCR then starts a pulse of FLPWR x 10
 * us, and Update, called once the state from NextChange comes, ANDs the latch into the cells.
 * Set-up times after SWE or PV change are kept as states: reads before them give 0xFF, and writes
 * before them are lost. In PV mode, a write senses an address, and only the next read of that
 * address sees the cell.
 */
#include "amplifier/flash_controller.h"

#include <algorithm>

namespace amplifier {

namespace {

constexpr std::uint8_t kErased = 0xFF;
constexpr platform::Micros kPulseUnitMicros = 10;
constexpr platform::Micros kSweSetup = 1;       // SWE set: writes to the latch
constexpr platform::Micros kPvSetup = 4;        // PV set: verify reads
constexpr platform::Micros kPvRelease = 2;      // PV cleared: normal reads
constexpr platform::Micros kSweRelease = 10;    // SWE cleared: normal reads
constexpr std::uint32_t kBytesPerKb = 1024;

}  // namespace

FlashController::FlashController(std::span<std::uint8_t> cells, Cells behaviour)
    : cells_(cells), cells_behaviour_(std::move(behaviour)) {
    // FLSR starts with only the FWE input; BUSY and ERR come later from pulse requests.
    flsr_ = cells_behaviour_.fwe ? kFwe : 0;
    std::fill(std::begin(latch_), std::end(latch_), kErased);
}

int FlashController::PulsesNeeded(std::uint32_t unit) const {
    const auto it = cells_behaviour_.pulses_needed.find(unit);
    return it != cells_behaviour_.pulses_needed.end() ? it->second : cells_behaviour_.every_unit_needs;
}

std::uint8_t FlashController::ReadRegister(std::uint32_t address) const {
    // FLSZ reads as the size in KiB, high byte first: 256 KiB of cells give 0x01, then 0x00.
    const std::uint16_t size_kb = static_cast<std::uint16_t>(cells_.size() / kBytesPerKb);
    switch (address) {
        case kFlcr: return flcr_;
        case kFlsr: return flsr_;
        case kFlpwr: return flpwr_;
        case kFlkey: return flkey_;
        case kFlsz: return static_cast<std::uint8_t>(size_kb >> 8);
        case kFlsz + 1: return static_cast<std::uint8_t>(size_kb);
        default: return 0;
    }
}

void FlashController::WriteRegister(std::uint32_t address, std::uint8_t v, States now) {
    switch (address) {
        case kFlcr: SetFlcr(v, now); return;
        case kFlpwr: flpwr_ = v; return;
        case kFlkey:
            flkey_ = v;
            // Any key other than kKey drops SWE at once, and SWE cannot be set again without the
            // key.
            if (v != kKey) SetFlcr(static_cast<std::uint8_t>(flcr_ & ~kSwe), now);
            return;
        default: return;  // FLSR and FLSZ are read only
    }
}

void FlashController::SetFlcr(std::uint8_t v, States now) {
    const bool busy = flsr_ & kBusy;
    const bool swe_was = flcr_ & kSwe, pv_was = flcr_ & kPv;
    const bool swe = (v & kSwe) && (swe_was || flkey_ == kKey);
    const bool pv = v & kPv;
    if (swe && !swe_was) writes_from_ = now + StatesOf(kSweSetup);
    if (!swe && swe_was) {
        reads_from_ = std::max(reads_from_, now + StatesOf(kSweRelease));
        // Leaving SWE outside a pulse discards the latch, so the next write starts a new unit.
        if (!busy) latch_loaded_ = false;
    }
    if (pv && !pv_was) verify_reads_from_ = now + StatesOf(kPvSetup);
    if (!pv && pv_was) reads_from_ = std::max(reads_from_, now + StatesOf(kPvRelease));
    if (!pv) sensed_ = -1;
    // P stays set in FLCR while a pulse runs, whatever v holds.
    std::uint8_t next = static_cast<std::uint8_t>((swe ? kSwe : 0) | (pv ? kPv : 0) | (busy ? kP : 0));
    if ((v & kP) && !busy) {
        // A pulse request: refused unless the latch holds a unit inside the
        // flash, writes are enabled and the pulse has a length.
        const bool refused = cells_behaviour_.refuse_pulses || !swe || pv || !latch_loaded_ ||
                             !(flsr_ & kFwe) || flpwr_ == 0 || latch_unit_ >= cells_.size();
        if (refused) {
            flsr_ |= kErr;
        } else {
            flsr_ = static_cast<std::uint8_t>((flsr_ & ~kErr) | kBusy);
            next |= kP;
            // FLPWR 20 gives a 200 us pulse; a stuck controller never ends it, so BUSY stays.
            pulse_end_ = cells_behaviour_.busy_stuck ? kNoState : now + StatesOf(flpwr_ * kPulseUnitMicros);
            pulses_.push_back({latch_unit_, flpwr_});
        }
    }
    flcr_ = next;
}

States FlashController::NextChange(States now) const {
    States next = kNoState;
    // Only states after now count, and the pulse end counts only while BUSY.
    for (States s : {(flsr_ & kBusy) ? pulse_end_ : kNoState, writes_from_, verify_reads_from_, reads_from_})
        if (s > now && s < next) next = s;
    return next;
}

void FlashController::Update(States now) {
    // The pulse is counted for its unit, and the cells change only once the count reaches
    // PulsesNeeded. The AND can only clear bits: a cell of 0x0F under a latch of 0xF0 becomes
    // 0x00. A unit that needs 33 pulses keeps its cells through the first 32.
    if (!(flsr_ & kBusy) || now < pulse_end_) return;
    // The pulse ends: every latched 0 bit is programmed, unless the unit
    // needs more pulses than it has had.
    if (++pulses_given_[latch_unit_] >= PulsesNeeded(latch_unit_))
        for (std::uint32_t i = 0; i < kUnit; ++i) cells_[latch_unit_ + i] &= latch_[i];
    flsr_ &= static_cast<std::uint8_t>(~kBusy);
    flcr_ &= static_cast<std::uint8_t>(~kP);
    latch_loaded_ = false;
    pulse_end_ = kNoState;
}

std::uint8_t FlashController::ReadCell(std::uint32_t address, States now) {
    if (flsr_ & kBusy) return kErased;  // no valid read during a pulse
    if (flcr_ & kPv) {
        // Sensing is one-shot: any read in PV mode clears it.
        const bool sensed = sensed_ == static_cast<std::int64_t>(address) && now >= verify_reads_from_;
        sensed_ = -1;
        return sensed ? cells_[address] : kErased;
    }
    if (now < reads_from_) return kErased;
    const auto disturb = cells_behaviour_.read_disturb.find(address);
    return cells_[address] ^ (disturb != cells_behaviour_.read_disturb.end() ? disturb->second : 0);
}

void FlashController::WriteCell(std::uint32_t address, std::uint8_t v, States now) {
    if (flsr_ & kBusy) return;
    if (flcr_ & kPv) {  // senses the cell for the verify read that follows
        sensed_ = address;
        return;
    }
    if (!(flcr_ & kSwe) || now < writes_from_) return;
    // Address 0x1234 falls in unit 0x1220 at latch index 0x14. The first write fixes the unit and
    // fills the rest of the latch with 0xFF.
    const std::uint32_t unit = address & ~(kUnit - 1);
    if (!latch_loaded_) {
        latch_loaded_ = true;
        latch_unit_ = unit;
        std::fill(std::begin(latch_), std::end(latch_), kErased);
    } else if (unit != latch_unit_) {
        return;  // the latch holds another unit
    }
    latch_[address % kUnit] = v;
}

}  // namespace amplifier
