// The lines a stop request prints on standard error, on every platform.
// Each is a printf format taking, in order: "\n" or "" (a new line first when
// a progress line may be drawn in place), the program's name, and the
// request's name twice ("SIGINT", or on Windows "Ctrl-C").
#pragma once

namespace app {

inline constexpr const char* kStopFirstLine =
    "%s%s: %s: stopping at the next point between two exchanges (a second %s ends at once)\n";
inline constexpr const char* kStopAgainLine = "%s%s: %s again: ending at once; what the amplifier holds is not known\n";
inline constexpr const char* kStopDuringEraseLine =
    "%s%s: %s: the decoder flash erase under way is finished first (about 8 s, at most 21.5 s from its start), "
    "then the run stops (a second %s ends at once)\n";
inline constexpr const char* kStopCutLine = "%s%s: %s: not waiting for the amplifier to restart\n";

}  // namespace app
