// What TextProgress asks of a terminal on Windows: a console, and its
// window's width.
#include <io.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "cli/render/progress.h"

namespace cli {
namespace {

HANDLE ConsoleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

}  // namespace

bool TextProgress::IsTerminal(int fd) {
    const char* term = std::getenv("TERM");
    DWORD mode = 0;
    return GetConsoleMode(ConsoleOf(fd), &mode) && !(term && std::strcmp(term, "dumb") == 0);
}

int TextProgress::Columns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(ConsoleOf(fd), &info) && info.srWindow.Right > info.srWindow.Left)
        return info.srWindow.Right - info.srWindow.Left + 1;
    return kDefaultColumns;
}

}  // namespace cli
