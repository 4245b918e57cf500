// ports --help on Windows: the ports Windows knows, under its own numbers.
#include "cli/commands/ports_help.h"

namespace cli {
namespace {

constexpr std::string_view kHelp =
    "Lists the COM ports of this machine as Windows knows them (USB adapters,\n"
    "then the others): SetupAPI's friendly name, the driver's service, the USB\n"
    "adapter's IDs and serial number; a COM port that only the registry's\n"
    "SERIALCOMM map names is listed too, and said to be. Then what COM1..COM4\n"
    "stand for.\n"
    "\n"
    "COM numbers are Windows's own (the Device Manager changes them): --assign\n"
    "and --unassign are refused here.\n"
    "\n"
    "  --json               print the same as one JSON object\n";

}  // namespace

std::string_view PortsHelp() { return kHelp; }

}  // namespace cli
