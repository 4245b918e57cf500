#include "cli/run_end.h"

#include <cstdio>
#include <string>

#include "app/RestartGuard.h"
#include "app/StopSignals.h"
#include "platform/clock.h"

namespace cli {

void HandleWriteSignals() {
    app::StopSignalSetup setup;
    setup.program = "ampflash write";
    setup.keep_on_hangup = true;
    app::InstallStopSignals(setup);
}

int EndWrite(const app::RunReport& run, int exit, bool wait, std::FILE* say) {
    if (wait && app::ReceiversQuietAt() > platform::clock().Now()) {
        if (say) {
            std::fputs("Waiting for the amplifier to restart ...\n", say);
            std::fflush(say);
        }
        // A run already asked to stop waits on (a second signal ends the
        // process); otherwise a signal ends the wait.
        const bool asked = app::RunStopRequested();
        if (!app::WaitForQuietReceivers([asked] { return asked || !app::RunStopRequested(); })) {
            const double left = static_cast<double>(app::ReceiversQuietAt() - platform::clock().Now()) / 1e6;
            std::fprintf(stderr,
                         "ampflash write: the amplifier may still take data for %.1f s: start no run before then\n",
                         left);
        }
    }
    for (const std::string& line : app::RunEndLines(run)) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (app::RunStopRequested()) return 128 + app::RunStopSignal();
    return exit;
}

}  // namespace cli
