// Standard output on Windows: the C runtime turns "\n" into "\r\n" in text
// mode, which would corrupt a file written there.
#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include <cstdio>

#include "platform/standard_output.h"

namespace platform {

bool StandardOutputIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))), &mode) != 0;
}

bool StandardOutputBinary() { return _setmode(_fileno(stdout), _O_BINARY) != -1; }

}  // namespace platform
