// Standard output as a carrier of bytes (a file that a command writes there).
#pragma once

namespace platform {

// True when standard output is a terminal (a console on Windows): bytes of a
// file do not belong there.
bool StandardOutputIsTerminal();

// Makes standard output pass bytes as they are (no line-end translation).
// False when the system refuses.
bool StandardOutputBinary();

}  // namespace platform
