// The machine's monotonic clock on POSIX.
#include <ctime>

#include "platform/clock.h"

namespace platform {

Micros RealClock::Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to microseconds and nanoseconds divided down.
    return static_cast<Micros>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void RealClock::SleepFor(Micros us) {
    if (us <= 0) return;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    // After a signal, nanosleep stores the time still left in ts, so the loop sleeps only the
    // rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace platform
