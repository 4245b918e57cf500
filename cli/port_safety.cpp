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
    if (n.target.empty()) {
        std::fprintf(out, "%s -> no device (see 'ampflash ports')\n", com.c_str());
        std::fflush(out);
        return -1;
    }
    const std::string device = Printable(n.target);
    if (!n.target.starts_with('/') || !platform::IsKernelConsole(n.target)) {
        std::fprintf(out, "%s -> %s\n", com.c_str(), device.c_str());
        std::fflush(out);
        return -1;
    }
    // Only a number the user set in the environment or on the command line
    // reaches here: a kept number never stands for the console.
    const char* value = n.variable.empty() ? nullptr : std::getenv(n.variable.c_str());
    const bool named_as_path = value && value[0] == '/';
    if (choice.allow_console && named_as_path) {
        std::fprintf(out, "%s -> %s (the kernel console: --allow-console given)\n", com.c_str(), device.c_str());
        std::fflush(out);
        return -1;
    }
    std::fprintf(stderr,
                 "ampflash write: %s -> %s is the active kernel console: a break and the update's bytes\n"
                 "would go to the system console, not to an amplifier. Choose another port (see\n"
                 "'ampflash ports'), or if the amplifier really is on it, name it as a path with\n"
                 "--allow-console: --port %s --allow-console\n",
                 com.c_str(), device.c_str(), device.c_str());
    return kExitUsage;
}

}  // namespace cli
