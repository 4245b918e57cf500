// CreateFileA, ReadFile, WriteFile, SetFilePointer, GetFileSize and
// CloseHandle on Windows: a port this program serves itself (rfc2217://,
// sim:) is a handle of our own table, anything else is kernel32's file or
// COM port. Every call is reported to the test hooks (call_hooks.h) first;
// a COM port's opening, bytes and closing to its line observer
// (com_port_watch.h) after.
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/file_failure.h"
#include "platform/serial/com_numbers.h"
#include "platform/serial/port_failure.h"
#include "platform/serial/serial_device.h"
#include "platform/serial/com_port_names.h"
#include "platform/win32/file_snapshot.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/native/com_port_watch.h"
#include "platform/win32/inherited_file.h"
#include "platform/win32/native/error_text.h"

namespace platform::win32 {
namespace {

// What the routing knows of a handle kernel32 gave: how it was opened.
struct OpenedHow {
    DWORD access = 0;
    DWORD share = 0;
    bool port = false;  // opened for reading and writing: a COM port
};

struct Opened {
    std::mutex mutex;
    std::unordered_map<HANDLE, OpenedHow> handles;
};

Opened& opened() {
    static Opened* o = new Opened;
    return *o;
}

void Remember(HANDLE h, OpenedHow how) {
    Opened& o = opened();
    std::lock_guard lock(o.mutex);
    o.handles[h] = how;
}

bool Recall(HANDLE h, OpenedHow* how) {
    Opened& o = opened();
    std::lock_guard lock(o.mutex);
    auto it = o.handles.find(h);
    if (it == o.handles.end()) return false;
    *how = it->second;
    return true;
}

void Forget(HANDLE h) {
    Opened& o = opened();
    std::lock_guard lock(o.mutex);
    o.handles.erase(h);
}

// Our own call's failure, as Windows's last error too.
template <typename T>
T HandOnError(T result, T failure) {
    if (result == failure) ::SetLastError(own::GetLastError());
    return result;
}

// A call the test hooks failed: ERROR_GEN_FAILURE, nothing done.
bool Entered(const char* function, HANDLE h) {
    if (EnterCall(function, h)) return true;
    ::SetLastError(ERROR_GEN_FAILURE);
    return false;
}

FileFailureKind FileKindOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return FileFailureKind::kNoSuchFile;
        case ERROR_ACCESS_DENIED: return FileFailureKind::kPermissionDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return FileFailureKind::kInUse;
        default: return FileFailureKind::kOther;
    }
}

PortFailureKind PortKindOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return PortFailureKind::kNoSuchDevice;
        // A COM port another program holds is refused with access denied.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return PortFailureKind::kBusy;
        default: return PortFailureKind::kOther;
    }
}

void RecordOpenFailure(const char* name, bool port, DWORD error) {
    if (port) {
        PortFailure f;
        f.kind = PortKindOf(error);
        f.device = name;
        f.reason = WindowsErrorText(error);
        if (f.kind == PortFailureKind::kNoSuchDevice) f.hint = "the Device Manager lists this machine's COM ports";
        if (f.kind == PortFailureKind::kBusy) f.hint = "another program has the port open: close it there";
        RecordPortFailure(std::move(f));
        return;
    }
    FileFailure f;
    f.kind = FileKindOf(error);
    f.path = name;
    f.reason = WindowsErrorText(error);
    RecordFileFailure(std::move(f));
}

// `path` is what kernel32 opens, `name` how a failure names it.
HANDLE OpenWithWindows(LPCSTR name, LPCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                       DWORD disposition, DWORD flags, HANDLE model) {
    // A port is opened for reading and writing; a name opened for reading
    // only is a file the caller wants to read, and must be one.
    const bool port = (access & GENERIC_READ) && (access & GENERIC_WRITE);
    if (port) {
        ClearPortFailure();
    } else {
        ClearFileFailure();
    }
    HANDLE h = ::CreateFileA(path, access, share, security, disposition, flags, model);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        RecordOpenFailure(name, port, error);
        ::SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (!port && ::GetFileType(h) != FILE_TYPE_DISK) {
        // A console, a pipe, NUL or a COM port named as the file to read.
        ::CloseHandle(h);
        FileFailure f;
        f.kind = FileFailureKind::kNotAFile;
        f.path = name;
        f.reason = "a device, not a file";
        RecordFileFailure(std::move(f));
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    Remember(h, OpenedHow{access, share, port});
    if (port) WatchComPort(h, name);
    return h;
}

// An inherited file (inherited_file.h) opened afresh for reading: its own
// file pointer, so that every process that inherited it reads it whole. Other
// readers share it, nobody may write it; a caller that asked for no sharing
// at all gets this, the most the file's other readers allow.
HANDLE OpenInherited(const char* name, HANDLE inherited, DWORD access, DWORD flags) {
    ClearFileFailure();
    if (access & GENERIC_WRITE) {
        RecordOpenFailure(name, false, ERROR_ACCESS_DENIED);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Only a file: the number may name any handle of this process.
    const bool file = ::GetFileType(inherited) == FILE_TYPE_DISK;
    HANDLE h = file ? ::ReOpenFile(inherited, GENERIC_READ, FILE_SHARE_READ, flags & FILE_FLAG_SEQUENTIAL_SCAN)
                    : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = file ? ::GetLastError() : static_cast<DWORD>(ERROR_INVALID_HANDLE);
        RecordOpenFailure(name, false, error);
        ::SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    Remember(h, OpenedHow{GENERIC_READ, FILE_SHARE_READ, false});
    return h;
}

// A COM port's name (COMn, \\.\COMn) as what it stands for in this run: the
// one place where the window's COM1..COM4 become the port given directly.
// "" with the failure recorded when the name stands for nothing.
std::string AliasedPortName(const std::string& name) {
    std::string target = ResolvePortName(name);
    if (target.empty()) {
        PortFailure f;
        f.kind = PortFailureKind::kNoSuchDevice;
        f.device = name;
        f.reason = kComVariablePrefix + std::to_string(WindowsComNumber(name).value_or(0)) +
                   " names no port (COMn, rfc2217://HOST:PORT or sim:NAME)";
        RecordPortFailure(std::move(f));
        ::SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return target;
}

}  // namespace
}  // namespace platform::win32

namespace routed = platform::win32::routed;
namespace own = platform::win32::own;
using platform::win32::Entered;
using platform::win32::HandOnError;
using platform::win32::IsOwnHandle;

HANDLE routed::CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                           SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                           DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    if (!Entered("CreateFileA", nullptr)) return INVALID_HANDLE_VALUE;
    if (lpFileName) {
        if (const std::optional<HANDLE> inherited = platform::win32::InheritedFileHandle(lpFileName))
            return platform::win32::OpenInherited(lpFileName, *inherited, dwDesiredAccess, dwFlagsAndAttributes);
    }
    std::string aliased;
    if (lpFileName && platform::WindowsComNumber(lpFileName)) {
        aliased = platform::win32::AliasedPortName(lpFileName);
        if (aliased.empty()) return INVALID_HANDLE_VALUE;
        if (const std::optional<int> com = platform::WindowsComNumber(aliased)) {
            const std::string path = platform::WindowsComDevicePath(*com);
            return platform::win32::OpenWithWindows(aliased.c_str(), path.c_str(), dwDesiredAccess, dwShareMode,
                                                    lpSecurityAttributes, dwCreationDisposition, dwFlagsAndAttributes,
                                                    hTemplateFile);
        }
        lpFileName = aliased.c_str();  // a port of ours
    }
    if (lpFileName && platform::IsSerialPortName(lpFileName)) {
        // Synchronous I/O only, on ports that exist: as the system opens them.
        if (dwCreationDisposition != OPEN_EXISTING ||
            (dwFlagsAndAttributes & platform::win32::kFileFlagOverlapped)) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE h = platform::win32::OpenCommPort(lpFileName, dwDesiredAccess);
        return HandOnError(h, INVALID_HANDLE_VALUE);
    }
    return platform::win32::OpenWithWindows(lpFileName, lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
                                            dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

BOOL routed::ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                      OVERLAPPED* lpOverlapped) {
    if (IsOwnHandle(hFile)) {
        return HandOnError(own::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped),
                           FALSE);
    }
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (!Entered("ReadFile", hFile)) return FALSE;
    platform::win32::OpenedHow how;
    const bool port = platform::win32::Recall(hFile, &how) && how.port;
    const platform::Micros start = platform::clock().Now();
    DWORD got = 0;
    const BOOL ok = ::ReadFile(hFile, lpBuffer, nNumberOfBytesToRead, &got, lpOverlapped);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = got;
    if (port) {
        // Windows says when the read returned, not when each byte came: the
        // bytes came between its start and its end, the last of them (for
        // a read that took its count) at the end.
        platform::ReadByteTimes times;
        if (got > 0) {
            times.last = platform::clock().Now();
            times.first = got == nNumberOfBytesToRead ? times.last : start;
        }
        platform::win32::NoteOtherReadTimes(hFile, times);
        platform::win32::WatchedRead(hFile, lpBuffer, got, ok);
    }
    return ok;
}

BOOL routed::WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                       OVERLAPPED* lpOverlapped) {
    if (IsOwnHandle(hFile)) {
        return HandOnError(
            own::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped), FALSE);
    }
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (!Entered("WriteFile", hFile)) return FALSE;
    DWORD sent = 0;
    const BOOL ok = ::WriteFile(hFile, lpBuffer, nNumberOfBytesToWrite, &sent, lpOverlapped);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = sent;
    platform::win32::WatchedWrite(hFile, lpBuffer, sent, ok);
    return ok;
}

DWORD routed::SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    if (!Entered("SetFilePointer", hFile)) return INVALID_SET_FILE_POINTER;
    if (IsOwnHandle(hFile)) {  // a port: no file pointer
        ::SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    return ::SetFilePointer(hFile, lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod);
}

DWORD routed::GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    if (!Entered("GetFileSize", hFile)) return INVALID_FILE_SIZE;
    if (IsOwnHandle(hFile)) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    return ::GetFileSize(hFile, lpFileSizeHigh);
}

BOOL routed::CloseHandle(HANDLE hObject) {
    if (IsOwnHandle(hObject)) return HandOnError(own::CloseHandle(hObject), FALSE);
    if (!Entered("CloseHandle", hObject)) return FALSE;
    platform::win32::Forget(hObject);
    platform::win32::ForgetOtherHandle(hObject);
    const BOOL ok = ::CloseHandle(hObject);
    platform::win32::UnwatchComPort(hObject);
    return ok;
}

std::uint64_t platform::FileSnapshotId(HANDLE h) {
    // Windows keeps a file that a handle reads and lets nobody write as it
    // is while the handle is open. Two such handles read the same bytes when
    // the file is the same one, unchanged: its identity, size and time of
    // last write say so.
    win32::OpenedHow how;
    if (!win32::Recall(h, &how) || how.port) return 0;
    if (!(how.access & GENERIC_READ) || (how.access & GENERIC_WRITE) || (how.share & FILE_SHARE_WRITE)) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return 0;
    const DWORD parts[] = {info.dwVolumeSerialNumber, info.nFileIndexHigh,          info.nFileIndexLow,
                           info.nFileSizeHigh,        info.nFileSizeLow,            info.ftLastWriteTime.dwHighDateTime,
                           info.ftLastWriteTime.dwLowDateTime};
    // FNV-1a over the parts.
    std::uint64_t id = 14695981039346656037ull;
    for (DWORD part : parts) {
        for (int shift = 0; shift < 32; shift += 8) {
            id ^= (part >> shift) & 0xFFu;
            id *= 1099511628211ull;
        }
    }
    return id == 0 ? 1 : id;
}
