/*
 * PtyPort opens a pseudo-terminal master and, for as long as it lives, puts its slave's path in
 * AMPFLASH_COM<n>. CloseHandleLog records the handle of each CloseHandle call that the Win32 call
 * observer reports, until it is destroyed.
 */
#include "tests/app/window_helpers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "platform/win32/call_hooks.h"

namespace ampflash::test {

PtyPort::PtyPort(int com_number) : variable_("AMPFLASH_COM" + std::to_string(com_number)) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
    setenv(variable_.c_str(), ptsname(master_), 1);
}

PtyPort::~PtyPort() {
    unsetenv(variable_.c_str());
    if (master_ >= 0) close(master_);
}

CloseHandleLog::CloseHandleLog() {
    platform::SetWin32CallObserver([this](const std::string& function, HANDLE h) {
        if (function == "CloseHandle") closed.push_back(h);
    });
}

// Setting an empty observer ends the watching.
CloseHandleLog::~CloseHandleLog() { platform::SetWin32CallObserver({}); }

int CloseHandleLog::CountFor(HANDLE h) const {
    return static_cast<int>(std::count(closed.begin(), closed.end(), h));
}

}  // namespace ampflash::test
