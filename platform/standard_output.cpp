// Standard output on POSIX: bytes pass as they are already.
#include "platform/standard_output.h"

#include <unistd.h>

namespace platform {

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool StandardOutputBinary() { return true; }

}  // namespace platform
