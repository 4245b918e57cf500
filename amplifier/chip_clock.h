// Time inside a CPU: states of its 19.6608 MHz clock.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/clock.h"

namespace amplifier {

using States = std::uint64_t;
constexpr States kNoState = std::numeric_limits<States>::max();

constexpr std::uint64_t kCpuClockHz = 19'660'800;
// One microsecond is 12288 / 625 states exactly (19.6608).
constexpr std::uint64_t kStatesPerMicroNum = 12288;
constexpr std::uint64_t kStatesPerMicroDen = 625;

// The time of state `s`, rounded up to the microsecond.
inline platform::Micros MicrosOf(States s) {
    return static_cast<platform::Micros>((s * kStatesPerMicroDen + kStatesPerMicroNum - 1) / kStatesPerMicroNum);
}
// The first state at or after `us` microseconds.
inline States StatesOf(platform::Micros us) {
    if (us <= 0) return 0;
    return (static_cast<States>(us) * kStatesPerMicroNum + kStatesPerMicroDen - 1) / kStatesPerMicroDen;
}

}  // namespace amplifier
