#include "cli/run/run_end.h"

#include <cstdio>
#include <string>

#include "app/restart_guard.h"
#include "app/stop_signals.h"
#include "platform/clock.h"

namespace cli {

void HandleWriteSignals() {
    app::StopSignalSetup setup;
    setup.program = "ampflash write";
    setup.keep_on_hangup = true;
    app::InstallStopSignals(setup);
}

void EndWrite(app::RunRecorder& run, bool wait, std::FILE* say) {
    app::RunIsOver();
    for (const std::string& line : app::RunEndLines(run.report())) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (!wait || app::ReceiversQuietAt() <= platform::clock().Now()) return;
    run.RestartWait(app::ReceiversQuietAt());
    if (say) {
        std::fputs("Waiting for the amplifier to restart ...\n", say);
        std::fflush(say);
    }
    if (!app::WaitForQuietReceivers([] { return !app::WaitCut(); })) {
        const double left = static_cast<double>(app::ReceiversQuietAt() - platform::clock().Now()) / 1e6;
        std::fprintf(stderr, "ampflash write: the amplifier may still take data for %.1f s: start no run before then\n",
                     left);
        std::fflush(stderr);
    }
}

}  // namespace cli
