// Before `write` (and `probe`) opens a port: which device the port name
// stands for, a refusal of a number with no device, and a refusal of every
// name of the kernel console.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "platform/serial/port_failure.h"

namespace cli {

struct PortChoice {
    int com = 1;                 // the window's port button, 1..4
    bool allow_console = false;  // --allow-console
    const char* command = "write";                             // in the refusal: "ampflash write: ..."
    const char* bytes = "a break and the update's bytes";      // what would go to the console
};

// Prints "COMn -> DEVICE" on `out` (nothing when it is null). Refused, with
// a message on stderr:
// - a COMn with no device behind it (the reason and hint of
//   MissingComDevice; exit 10, as the port failing to open);
// - a COMn that reaches the active kernel console under any name (exit 2),
//   unless it is the console's own tty named as a path (--port /dev/ttyS0,
//   or AMPFLASH_COMn=/dev/ttyS0) with --allow-console.
// Returns -1 to go on, or the exit status.
int ShowPortBeforeWrite(const PortChoice& choice, std::FILE* out);

// Why COMn cannot be opened before anything is tried: no device stands for
// it. Nothing when one does.
std::optional<platform::PortFailure> MissingComDevice(int com);

// A warning for a run on a pseudo-terminal that must send a break (the
// DISPLAY program's boot mode): a pty carries none. Empty when `device` is
// no pty.
std::string NoBreakWarning(const std::string& device);

}  // namespace cli
