// The commands the Windows build does not have yet: each says so and exits 2.
#include <cstdio>

#include "cli/base/cli.h"
#include "cli/commands/commands.h"

namespace cli {
namespace {

int NotYet(const char* command) {
    std::fprintf(stderr, "ampflash %s: not available in the Windows build yet\n", command);
    return kExitUsage;
}

}  // namespace

int PackCommand(const std::vector<std::string>&) { return NotYet("pack"); }
int PortsCommand(const std::vector<std::string>&) { return NotYet("ports"); }
int ProbeCommand(const std::vector<std::string>&) { return NotYet("probe"); }

}  // namespace cli
