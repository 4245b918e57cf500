// The one monotonic clock of the program.
//
// Everything that measures or spends time goes through clock(): GetTickCount,
// Sleep, the busy-wait of the break sequence and the deadlines of serial reads
// and writes. Tests install a VirtualClock, and then a whole update (minutes on
// the line) runs in milliseconds with its timing asserted exactly.
#pragma once

#include <cstdint>

namespace platform {

// Microseconds on a monotonic time base; only differences mean anything.
using Micros = std::int64_t;

constexpr Micros kMicrosPerMilli = 1000;

class Clock {
public:
    virtual ~Clock() = default;
    // Current time. Never goes backwards.
    virtual Micros Now() = 0;
    // Blocks for `us` microseconds (yields the processor on the real clock).
    virtual void SleepFor(Micros us) = 0;
    // Called once per turn of a busy-wait loop that polls the tick count
    // (GetTickCount: whole milliseconds of Now()). The real clock sleeps to
    // the next millisecond, the first time the loop can see a change; the
    // virtual clock moves on by one tick so that the loop ends.
    virtual void BusyWaitTurn() = 0;
    virtual bool IsVirtual() const = 0;
};

class RealClock final : public Clock {
public:
    Micros Now() override;
    void SleepFor(Micros us) override;
    void BusyWaitTurn() override;
    bool IsVirtual() const override { return false; }
};

// Time moves only when something waits: SleepFor, BusyWaitTurn, or a
// simulated device that advances it to the next event (AdvanceTo).
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(Micros start = 0) : now_(start) {}
    Micros Now() override { return now_; }
    void SleepFor(Micros us) override;
    void BusyWaitTurn() override { now_ += kBusyWaitStep; }
    bool IsVirtual() const override { return true; }
    // Moves the clock forward to `t`; a time in the past is ignored.
    void AdvanceTo(Micros t);
    void Advance(Micros us) { AdvanceTo(now_ + us); }

    // One turn of a busy-wait loop costs this much virtual time.
    static constexpr Micros kBusyWaitStep = 1 * kMicrosPerMilli;

private:
    Micros now_;
};

// The clock in use; the real clock unless a test installed another.
Clock& clock();
// Installs `c` (nullptr restores the real clock). The caller keeps ownership.
void SetClock(Clock* c);

// RAII installation of a virtual clock for the life of a scope.
class ScopedVirtualClock {
public:
    explicit ScopedVirtualClock(Micros start = 0) : clock_(start) { SetClock(&clock_); }
    ~ScopedVirtualClock() { SetClock(nullptr); }
    ScopedVirtualClock(const ScopedVirtualClock&) = delete;
    ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;
    VirtualClock& get() { return clock_; }

private:
    VirtualClock clock_;
};

}  // namespace platform
