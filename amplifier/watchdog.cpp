/*
 * Models the watchdog counter without stepping it. While the timer runs, the counter is base_ plus
 * the whole periods since origin_, so reads, the next change and the overflow are all computed
 * from the state count. Control writes re-anchor origin_ and base_ at the count already reached.
 */
#include "amplifier/watchdog.h"

namespace amplifier {

namespace {

constexpr std::uint8_t kCounterCode = 0x5A;
constexpr std::uint8_t kControlCode = 0xA5;
constexpr std::uint8_t kClockSelect = 0x07;
constexpr std::uint8_t kReservedOnes = 0x18;  // TCSR bits 4 and 3 read as 1
constexpr std::uint64_t kSlowestDivider = 131072;
// Clock dividers by CKS: phi/2 to phi/131072.
constexpr std::uint64_t kDividers[] = {2, 64, 128, 512, 2048, 8192, 32768, 131072};
constexpr std::int64_t kCounterRange = 256;

}  // namespace

Watchdog::Watchdog(States slowest_count) : slowest_count_(slowest_count ? slowest_count : 1) {}

States Watchdog::Period() const {
    // With a slowest_count_ of 131072 and CKS 1 (phi/64), one period is 131072*64/131072 = 64
    // states; a result of 0 becomes 1.
    const States p = slowest_count_ * kDividers[tcsr_ & kClockSelect] / kSlowestDivider;
    return p ? p : 1;
}

std::uint8_t Watchdog::Count(States now) const {
    if (!(tcsr_ & kTimerOn)) return held_;
    // The cast wraps modulo 256: a base_ of 250 after 10 ticks reads as 4.
    return static_cast<std::uint8_t>(base_ + static_cast<std::int64_t>(Ticks(now)));
}

std::uint8_t Watchdog::Read(std::uint32_t address, States now) const {
    if (address == kAddress) return static_cast<std::uint8_t>(tcsr_ | kReservedOnes);
    if (address == kAddress + 1) return Count(now);
    return 0;
}

bool Watchdog::WriteWord(std::uint16_t v, States now) {
    const std::uint8_t code = static_cast<std::uint8_t>(v >> 8), value = static_cast<std::uint8_t>(v);
    if (code == kCounterCode) {
        if (tcsr_ & kTimerOn)
            base_ = value - static_cast<std::int64_t>(Ticks(now));
        else
            held_ = value;
        return true;
    }
    if (code != kControlCode) return false;
    const bool was_on = tcsr_ & kTimerOn;
    // The count is taken under the old control value, before the new clock changes Period.
    const std::uint8_t count = Count(now);
    tcsr_ = value;
    if (!was_on && (tcsr_ & kTimerOn)) {
        origin_ = now;
        base_ = count;
    } else if (was_on && !(tcsr_ & kTimerOn)) {
        held_ = 0;  // a stopped timer's counter is cleared
    } else if (tcsr_ & kTimerOn) {
        // Another clock: count on from here.
        origin_ = now;
        base_ = count;
    }
    return true;
}

States Watchdog::NextChange(States now) const {
    if (!(tcsr_ & kTimerOn)) return kNoState;
    return origin_ + (Ticks(now) + 1) * Period();
}

States Watchdog::ResetAt() const {
    if ((tcsr_ & (kTimerOn | kWatchdogMode)) != (kTimerOn | kWatchdogMode)) return kNoState;
    // The tick that carries the counter from 255 to 0.
    const std::int64_t tick = kCounterRange - base_;
    return tick <= 0 ? origin_ : origin_ + static_cast<States>(tick) * Period();
}

}  // namespace amplifier
