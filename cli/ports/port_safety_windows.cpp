// Before `write` opens a port on Windows: COMn is Windows's own port, so
// there is no device to name, no kernel console to refuse and no
// pseudo-terminal to warn about; a port that does not exist is told by
// kernel32 when the window opens it.
#include "cli/ports/port_safety.h"

namespace cli {

int ShowPortBeforeWrite(const PortChoice&, std::FILE*) { return -1; }

std::optional<platform::PortFailure> MissingComDevice(int) { return std::nullopt; }

std::string NoBreakWarning(const std::string&) { return {}; }

}  // namespace cli
