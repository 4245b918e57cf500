#include "cli/base/cli.h"

namespace cli {

// Windows has no SIGPIPE: a write to a closed pipe fails with an error.
void IgnoreBrokenPipe() {}

}  // namespace cli
