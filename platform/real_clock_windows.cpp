// The machine's monotonic clock on Windows: the performance counter, and
// Sleep with the system timer at 1 ms for the life of the program (its
// default period, 15.6 ms, would stretch every short wait of the exchanges).
#include <windows.h>

#include <mmsystem.h>  // timeBeginPeriod (winmm)

#include "platform/clock.h"

namespace platform {
namespace {

constexpr UINT kTimerPeriodMs = 1;

LONGLONG CounterFrequency() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f{};
        ::QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    return frequency;
}

void FineTimer() {
    static const bool set = ::timeBeginPeriod(kTimerPeriodMs) == TIMERR_NOERROR;
    (void)set;
}

}  // namespace

Micros RealClock::Now() {
    LARGE_INTEGER c{};
    ::QueryPerformanceCounter(&c);
    const LONGLONG f = CounterFrequency();
    // Whole seconds and the rest apart: no overflow for centuries of uptime.
    return static_cast<Micros>(c.QuadPart / f) * 1000000 + static_cast<Micros>((c.QuadPart % f) * 1000000 / f);
}

void RealClock::SleepFor(Micros us) {
    if (us <= 0) return;
    FineTimer();
    // Sleep takes whole milliseconds: round up, never wake early.
    const Micros deadline = Now() + us;
    for (Micros left = us; left > 0; left = deadline - Now())
        ::Sleep(static_cast<DWORD>((left + kMicrosPerMilli - 1) / kMicrosPerMilli));
}

}  // namespace platform
