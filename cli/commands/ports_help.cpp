// ports --help on Linux: the kernel's ports and the numbers this program keeps.
#include "cli/commands/ports_help.h"

namespace cli {
namespace {

// This text is shown after the usage on ports --help. It describes numbering that this program
// keeps itself: lowest free number, kept across unplugging, stored in a file, overridable per run.
constexpr std::string_view kHelp =
    "Lists the serial ports of this machine (USB adapters, then on-board UARTs)\n"
    "with their driver, the USB adapter's IDs, manufacturer, product and serial\n"
    "number and their /dev/serial/by-id names, then what COM1..COM4 stand for.\n"
    "\n"
    "Each device gets the lowest free COM number the first time it is seen, USB\n"
    "adapters first (by their /dev/serial/by-id name), and keeps it, also when\n"
    "unplugged; the kernel console gets none. The numbers are kept in\n"
    "$XDG_STATE_HOME/ampflash/com-ports (~/.local/state when unset).\n"
    "\n"
    "  --json               print the same as one JSON object\n"
    "  --assign COMn DEVICE give COMn to DEVICE (a path such as /dev/ttyUSB0 or a\n"
    "                       /dev/serial/by-id link, or a name of /dev: ttyUSB0)\n"
    "  --unassign COMn      take COMn from its device, which then gets no number\n"
    "                       until one is assigned\n"
    "\n"
    "AMPFLASH_COM1..AMPFLASH_COM4 override a number for one run (a device path,\n"
    "a name of /dev, rfc2217://HOST:PORT or sim:NAME).\n";

}  // namespace

// The view refers to a constexpr string with static storage, so callers may keep it for the life
// of the program.
std::string_view PortsHelp() { return kHelp; }

}  // namespace cli
