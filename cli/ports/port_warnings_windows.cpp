#include "cli/ports/port_reasons.h"

namespace cli {

// COM1..COM4 are Windows's own ports here: no service there takes a modem
// port as Linux's ModemManager does, and no TLS key file comes with them.
std::vector<std::string> PortWarnings(const std::string&) { return {}; }

}  // namespace cli
