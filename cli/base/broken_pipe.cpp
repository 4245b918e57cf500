/*
 * Sets SIGPIPE to be ignored, so a write to a closed pipe returns an error.
 */
#include <csignal>

#include "cli/base/cli.h"

namespace cli {

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace cli
