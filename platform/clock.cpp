#include "platform/clock.h"

namespace platform {

void RealClock::BusyWaitTurn() {
    // The loops that turn here poll the tick count, which moves once a
    // millisecond: nothing they can see changes before the next millisecond
    // begins, so the turn sleeps until then instead of spinning. (A spin
    // keeps a core busy through the whole break sequence, two seconds; many
    // units written at once would each hold one and slow all the others.)
    SleepFor(kMicrosPerMilli - Now() % kMicrosPerMilli);
}

void VirtualClock::SleepFor(Micros us) {
    if (us > 0) now_ += us;
}

void VirtualClock::AdvanceTo(Micros t) {
    if (t > now_) now_ = t;
}

namespace {
RealClock g_real_clock;
Clock* g_clock = &g_real_clock;
}  // namespace

Clock& clock() { return *g_clock; }

void SetClock(Clock* c) { g_clock = c ? c : &g_real_clock; }

}  // namespace platform
