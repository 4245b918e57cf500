// The end of `ampflash write`: signals during the run, the wait for the
// amplifier to restart, and what a failed or interrupted run left behind.
#pragma once

#include <cstdio>

#include "app/RunState.h"

namespace cli {

// SIGINT and SIGTERM stop the run at its next point between two exchanges
// (a second one ends at once); SIGHUP lets it go on to its end.
void HandleWriteSignals();

// After START, with the port closed: unless `wait` is false, waits until no
// receiver the run left in the amplifier takes data any more (saying so on
// `say`, standard output, unless it is null: a next run may then start at
// once); then prints the state lines of a failed or interrupted run on
// standard error. Returns the exit status: 128 + the signal when the run was
// asked to stop, `exit` otherwise.
int EndWrite(const app::RunReport& run, int exit, bool wait, std::FILE* say);

}  // namespace cli
