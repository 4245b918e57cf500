/*
 * Checks, before a write or probe opens COMn, which device the number resolves to. A number with
 * no target becomes a no-such-device failure with a hint. A target the kernel console matches is
 * refused, unless --allow-console comes with a path the user set. MissingComDevice and
 * ShowPortBeforeWrite both build that failure through Missing, so they report the same reason, and
 * NoBreakWarning flags pseudo-terminals.
 */
#include "cli/ports/port_safety.h"

#include <cstdlib>

#include "cli/base/cli.h"
#include "cli/ports/port_reasons.h"
#include "cli/base/text.h"
#include "platform/serial/com_numbers.h"
#include "platform/serial/port_catalog.h"
#include "platform/serial/tty_device.h"

namespace cli {
namespace {

constexpr int kExitNoPort = kExitReportedBase + 0;  // as "Can not open RS232-C port !"

std::optional<platform::PortFailure> Missing(const platform::ComNumber& n) {
    // Any target, present or not, is left to the open itself; only an empty target fails here.
    if (!n.target.empty()) return std::nullopt;
    const std::string name = "COM" + std::to_string(n.number);
    platform::PortFailure f;
    f.kind = platform::PortFailureKind::kNoSuchDevice;
    f.device = name;
    f.reason = "no device stands for " + name;
    f.hint = "'ampflash ports' lists the serial ports and what COM1..COM4 stand for; 'ampflash ports --assign " +
             name + " DEVICE' gives " + name + " one, or name the device with --port";
    return f;
}

}  // namespace

std::optional<platform::PortFailure> MissingComDevice(int com) { return Missing(platform::LookupComNumber(com)); }

std::string NoBreakWarning(const std::string& device) {
    // Only a path is checked for a pty, so a name or an rfc2217 address never gets the warning.
    if (!device.starts_with('/') || !platform::IsPseudoTerminal(device)) return {};
    return device +
           " is a pseudo-terminal, which carries no break: the DISPLAY CPU cannot be put into boot mode "
           "through it (CONTROL and DECODER are reached through the running firmware and can)";
}

int ShowPortBeforeWrite(const PortChoice& choice, std::FILE* out) {
    const std::string com = "COM" + std::to_string(choice.com);
    // The "COMn -> DEVICE" line goes to out only when out is given, while refusals always go to
    // stderr.
    auto say = [out](const std::string& line) {
        if (!out) return;
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    };
    const platform::ComNumber n = platform::LookupComNumber(choice.com);
    // A number with no device exits here, before any console check.
    if (const std::optional<platform::PortFailure> missing = Missing(n)) {
        std::fprintf(stderr, "ampflash %s: %s -> no device\n", choice.command, com.c_str());
        PrintPortFailure(stderr, *missing);
        return kExitNoPort;
    }
    const std::string device = Printable(n.target);
    // Only a path can match the kernel console; any other target is shown and the run goes on.
    const platform::ConsoleMatch console =
        n.target.starts_with('/') ? platform::MatchKernelConsole(n.target) : platform::ConsoleMatch::kNone;
    if (console == platform::ConsoleMatch::kNone) {
        say(com + " -> " + device);
        // -1 tells the caller to go on and open the port.
        return -1;
    }
    // A console alias is refused even with --allow-console, since the flag only covers the
    // console's own tty named as a path.
    if (console == platform::ConsoleMatch::kAlias) {
        std::fprintf(stderr,
                     "ampflash %s: %s -> %s is a name of the system console (/dev/console, /dev/tty0 and the\n"
                     "active virtual terminal, /dev/tty): %s would go to the console, not to an\n"
                     "amplifier. Choose a serial port (see 'ampflash ports').\n",
                     choice.command, com.c_str(), device.c_str(), choice.bytes);
        return kExitUsage;
    }
    // Only a number the user set in the environment or on the command line
    // reaches here: a kept number never stands for the console.
    const char* value = n.variable.empty() ? nullptr : std::getenv(n.variable.c_str());
    const bool named_as_path = value && value[0] == '/';
    // Example: AMPFLASH_COM1=/dev/ttyS0 on the console with --allow-console goes on; the same
    // target without the flag, or set through a value not starting with '/', is refused with
    // kExitUsage.
    if (choice.allow_console && named_as_path) {
        say(com + " -> " + device + " (the kernel console: --allow-console given)");
        return -1;
    }
    std::fprintf(stderr,
                 "ampflash %s: %s -> %s is the active kernel console: %s\n"
                 "would go to the system console, not to an amplifier. Choose another port (see\n"
                 "'ampflash ports'), or if the amplifier really is on it, name it as a path with\n"
                 "--allow-console: --port %s --allow-console\n",
                 choice.command, com.c_str(), device.c_str(), choice.bytes, device.c_str());
    return kExitUsage;
}

}  // namespace cli
