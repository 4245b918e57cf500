// A CPU's watchdog timer (word writes to 0xFFFFA8), as
// amplifier/write-program.md describes it: 0x5Ann writes the counter, 0xA5nn
// the control register; in watchdog mode an overflow of the 8-bit counter
// resets the CPU. The counter runs on in sleep mode.
#pragma once

#include <cstdint>

#include "amplifier/chip_clock.h"

namespace amplifier {

class Watchdog {
public:
    static constexpr std::uint32_t kAddress = 0xFFFFA8;  // TCSR on reads, TCNT at +1
    static constexpr std::uint8_t kOvf = 0x80, kWatchdogMode = 0x40, kTimerOn = 0x20;

    // `slowest_count`: the states of one count at the slowest clock
    // (phi/131072); the faster clocks scale with it.
    explicit Watchdog(States slowest_count);

    std::uint8_t Read(std::uint32_t address, States now) const;
    // A word write; byte writes do nothing. Returns false for a word without
    // either code (it is ignored too).
    bool WriteWord(std::uint16_t v, States now);

    // The state at which the counter next changes, and the state of the
    // overflow that resets the CPU (kNoState while neither comes).
    States NextChange(States now) const;
    States ResetAt() const;

    std::uint8_t control() const { return tcsr_; }  // as the program wrote it

private:
    States Period() const;
    std::uint64_t Ticks(States s) const { return (s - origin_) / Period(); }
    std::uint8_t Count(States now) const;

    States slowest_count_;
    std::uint8_t tcsr_ = 0;
    std::uint8_t held_ = 0;     // the counter while the timer is off
    States origin_ = 0;         // the timer started counting here
    std::int64_t base_ = 0;     // the counter is base_ + Ticks(now)
};

}  // namespace amplifier
