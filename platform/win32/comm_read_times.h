// When the bytes of a port's latest read arrived.
//
// A message that one read takes in part and the next read finishes is one
// message only when its bytes came no further apart than the interval
// time-out: the time between them, not the reads' own times, says so.
#pragma once

#include "platform/clock.h"
#include "platform/win32/windows.h"

namespace platform {

struct ReadByteTimes {
    Micros first = -1;  // when the read took its first byte; -1: it took none
    Micros last = -1;   // ... and its last
};

// The latest ReadFile on the comm handle `h`, on the program clock; all -1
// for a handle that is no open port or has read nothing yet.
ReadByteTimes LatestReadByteTimes(HANDLE h);

}  // namespace platform
