// Before `write` opens a port: which device the port name stands for, and a
// refusal of the kernel console.
#pragma once

#include <cstdio>
#include <string>

namespace cli {

struct PortChoice {
    int com = 1;                 // the window's port button, 1..4
    bool allow_console = false;  // --allow-console
    const char* command = "write";                             // in the refusal: "ampflash write: ..."
    const char* bytes = "a break and the update's bytes";      // what would go to the console
};

// Prints "COMn -> DEVICE" on `out` (nothing when it is null). A COMn that stands for the active kernel
// console is refused (a message on stderr) unless it was named as a path
// (--port /dev/ttyS0, or AMPFLASH_COMn=/dev/ttyS0) with --allow-console.
// Returns -1 to go on, or the exit status.
int ShowPortBeforeWrite(const PortChoice& choice, std::FILE* out);

}  // namespace cli
