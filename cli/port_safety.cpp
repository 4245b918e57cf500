/*
 * Finds which device a COM number stands for, prints "COMn -> DEVICE", and stops a write that
 * would reach the active kernel console. The console gets through only with --allow-console and
 * when the number's variable holds a value starting with '/'. Every other case returns -1 to go
 * on; a refusal returns kExitUsage.
 */
#include "cli/port_safety.h"

#include <cstdlib>

#include "cli/cli.h"
#include "cli/text.h"
#include "platform/serial/com_numbers.h"
#include "platform/serial/port_catalog.h"

namespace cli {

int ShowPortBeforeWrite(const PortChoice& choice, std::FILE* out) {
    const std::string com = "COM" + std::to_string(choice.com);
    const platform::ComNumber n = platform::LookupComNumber(choice.com);
    auto say = [out](const std::string& line) {
        if (!out) return;
        std::fprintf(out, "%s\n", line.c_str());
        std::fflush(out);
    };
    if (n.target.empty()) {
        say(com + " -> no device (see 'ampflash ports')");
        return -1;
    }
    const std::string device = Printable(n.target);
    // A target that is not an absolute path, or is a path other than the console, is shown and let
    // through.
    if (!n.target.starts_with('/') || !platform::IsKernelConsole(n.target)) {
        say(com + " -> " + device);
        return -1;
    }
    // Only a number the user set in the environment or on the command line
    // reaches here: a kept number never stands for the console.
    const char* value = n.variable.empty() ? nullptr : std::getenv(n.variable.c_str());
    // An empty variable name, or a value not starting with '/', leaves this false, so
    // --allow-console alone never lets the console through.
    const bool named_as_path = value && value[0] == '/';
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
