// The comm functions on Windows: a port this program serves itself goes to
// our own implementation (comm.cpp), a COM port to kernel32 with its own DCB,
// time-outs, break and purge. Every call is reported to the test hooks
// (call_hooks.h) first, and a COM port's line changes to its line observer
// (com_port_watch.h) after.
#include "platform/win32/handle_table.h"
#include "platform/win32/native/com_port_watch.h"

namespace routed = platform::win32::routed;
namespace own = platform::win32::own;

namespace {

// Our own port's call, its failure as Windows's last error too; or, for any
// other handle, kernel32's call unless a test hook fails it.
template <typename Own, typename Windows>
BOOL Route(const char* function, HANDLE h, Own own_call, Windows windows_call) {
    if (platform::win32::IsOwnHandle(h)) {
        const BOOL ok = own_call();
        if (!ok) ::SetLastError(own::GetLastError());
        return ok;
    }
    if (!platform::win32::EnterCall(function, h)) {
        ::SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return windows_call();
}

}  // namespace

BOOL routed::SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
    return Route(
        "SetupComm", hFile, [&] { return own::SetupComm(hFile, dwInQueue, dwOutQueue); },
        [&] { return ::SetupComm(hFile, dwInQueue, dwOutQueue); });
}

BOOL routed::GetCommState(HANDLE hFile, DCB* lpDCB) {
    return Route(
        "GetCommState", hFile, [&] { return own::GetCommState(hFile, lpDCB); },
        [&] { return ::GetCommState(hFile, lpDCB); });
}

BOOL routed::SetCommState(HANDLE hFile, DCB* lpDCB) {
    return Route(
        "SetCommState", hFile, [&] { return own::SetCommState(hFile, lpDCB); },
        [&] {
            const BOOL ok = ::SetCommState(hFile, lpDCB);
            if (lpDCB) platform::win32::WatchedCommState(hFile, *lpDCB, ok);
            return ok;
        });
}

BOOL routed::EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
    return Route(
        "EscapeCommFunction", hFile, [&] { return own::EscapeCommFunction(hFile, dwFunc); },
        [&] {
            const BOOL ok = ::EscapeCommFunction(hFile, dwFunc);
            platform::win32::WatchedEscape(hFile, dwFunc, ok);
            return ok;
        });
}

BOOL routed::SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    return Route(
        "SetCommMask", hFile, [&] { return own::SetCommMask(hFile, dwEvtMask); },
        [&] { return ::SetCommMask(hFile, dwEvtMask); });
}

BOOL routed::SetCommTimeouts(HANDLE hFile, COMMTIMEOUTS* lpCommTimeouts) {
    return Route(
        "SetCommTimeouts", hFile, [&] { return own::SetCommTimeouts(hFile, lpCommTimeouts); },
        [&] { return ::SetCommTimeouts(hFile, lpCommTimeouts); });
}

BOOL routed::PurgeComm(HANDLE hFile, DWORD dwFlags) {
    return Route(
        "PurgeComm", hFile, [&] { return own::PurgeComm(hFile, dwFlags); },
        [&] {
            const BOOL ok = ::PurgeComm(hFile, dwFlags);
            platform::win32::WatchedPurge(hFile, dwFlags, ok);
            return ok;
        });
}

BOOL routed::ClearCommError(HANDLE hFile, LPDWORD lpErrors, COMSTAT* lpStat) {
    return Route(
        "ClearCommError", hFile, [&] { return own::ClearCommError(hFile, lpErrors, lpStat); },
        [&] { return ::ClearCommError(hFile, lpErrors, lpStat); });
}

BOOL routed::SetCommBreak(HANDLE hFile) {
    return Route(
        "SetCommBreak", hFile, [&] { return own::SetCommBreak(hFile); },
        [&] {
            const BOOL ok = ::SetCommBreak(hFile);
            platform::win32::WatchedBreak(hFile, true, ok);
            return ok;
        });
}

BOOL routed::ClearCommBreak(HANDLE hFile) {
    return Route(
        "ClearCommBreak", hFile, [&] { return own::ClearCommBreak(hFile); },
        [&] {
            const BOOL ok = ::ClearCommBreak(hFile);
            platform::win32::WatchedBreak(hFile, false, ok);
            return ok;
        });
}
