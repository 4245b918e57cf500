#include "app/restart_guard.h"

#include <algorithm>

namespace app {
namespace {

// The time each receiver stops taking data, by target, on the clock it was
// noted on (a time on another clock means nothing now).
struct Note {
    platform::Clock* clock = nullptr;
    platform::Micros quiet_at = 0;
};
Note g_notes[2];

platform::Micros Patience(DataReceiver r) {
    return r == DataReceiver::kDecoderBlocks ? kDecoderSectionIdleUs : kWriteProgramWatchdogUs;
}

}  // namespace

void NoteDataReceiver(DataReceiver receiver) {
    g_notes[static_cast<int>(receiver)] = {&platform::clock(),
                                           platform::clock().Now() + Patience(receiver) + kReceiverMarginUs};
}

platform::Micros ReceiversQuietAt() {
    platform::Micros at = 0;
    for (const Note& n : g_notes)
        if (n.clock == &platform::clock()) at = std::max(at, n.quiet_at);
    return at;
}

bool WaitForQuietReceivers(const std::function<bool()>& keep_waiting) {
    for (;;) {
        const platform::Micros left = ReceiversQuietAt() - platform::clock().Now();
        if (left <= 0) return true;
        if (keep_waiting && !keep_waiting()) return false;
        platform::clock().SleepFor(std::min(left, kReceiverWaitSliceUs));
    }
}

void ForgetDataReceivers() { std::fill(std::begin(g_notes), std::end(g_notes), Note{}); }

}  // namespace app
