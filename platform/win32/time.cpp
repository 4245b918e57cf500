// GetTickCount and Sleep on the program clock, so that a test's virtual clock
// drives every wait of the system.
#include <cstdint>

#include "platform/clock.h"
#include "platform/win32/windows.h"

DWORD GetTickCount() {
    // Milliseconds since the clock's origin, kept to 32 bits: it wraps after
    // about 49.7 days, and callers subtract tick counts in DWORD arithmetic.
    auto ms = static_cast<std::uint64_t>(platform::clock().Now() / platform::kMicrosPerMilli);
    return static_cast<DWORD>(ms);
}

void Sleep(DWORD dwMilliseconds) {
    platform::clock().SleepFor(static_cast<platform::Micros>(dwMilliseconds) * platform::kMicrosPerMilli);
}
