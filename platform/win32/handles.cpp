// HANDLE values, CloseHandle, GetLastError, and the dispatch of ReadFile and
// WriteFile to whatever a handle stands for.
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/win32/call_hooks.h"
#include "platform/win32/handle_table.h"

namespace platform::win32 {
namespace {

// Handle values are kFirstHandle + 4 * serial number: well clear of 0, of
// INVALID_HANDLE_VALUE (all ones) and of the values Windows gives its own
// handles (its handle table ends far below 2^40), and never reused.
constexpr std::uintptr_t kFirstHandle = std::uintptr_t{1} << 40;
constexpr std::uintptr_t kHandleStep = 4;

struct Table {
    std::mutex mutex;
    std::uint64_t next_serial = 0;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: handles may be closed during exit
    return *t;
}

struct Hooks {
    std::mutex mutex;
    Win32CallObserver observer;
    std::string fail_function;
    int fail_skip = 0;
};

Hooks& hooks() {
    static Hooks* h = new Hooks;
    return *h;
}

thread_local DWORD t_last_error = ERROR_SUCCESS;

struct OtherReads {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, ReadByteTimes> latest;
};

OtherReads& other_reads() {
    static OtherReads* o = new OtherReads;
    return *o;
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    std::uintptr_t value = kFirstHandle + kHandleStep * static_cast<std::uintptr_t>(t.next_serial++);
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == t.objects.end()) {
        t_last_error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return it->second;
}

void SetLastErrorCode(DWORD code) { t_last_error = code; }

bool IsOwnHandle(HANDLE h) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.objects.contains(reinterpret_cast<std::uintptr_t>(h));
}

void NoteOtherReadTimes(HANDLE h, ReadByteTimes times) {
    OtherReads& o = other_reads();
    std::lock_guard lock(o.mutex);
    o.latest[reinterpret_cast<std::uintptr_t>(h)] = times;
}

ReadByteTimes OtherReadByteTimes(HANDLE h) {
    OtherReads& o = other_reads();
    std::lock_guard lock(o.mutex);
    auto it = o.latest.find(reinterpret_cast<std::uintptr_t>(h));
    return it == o.latest.end() ? ReadByteTimes{} : it->second;
}

void ForgetOtherHandle(HANDLE h) {
    OtherReads& o = other_reads();
    std::lock_guard lock(o.mutex);
    o.latest.erase(reinterpret_cast<std::uintptr_t>(h));
}

bool EnterCall(const char* function, HANDLE h) {
    Hooks& k = hooks();
    Win32CallObserver observer;
    bool fail = false;
    {
        std::lock_guard lock(k.mutex);
        observer = k.observer;
        if (!k.fail_function.empty() && k.fail_function == function) {
            if (k.fail_skip == 0) {
                fail = true;
                k.fail_function.clear();
            } else {
                --k.fail_skip;
            }
        }
    }
    // Outside the lock: an observer may itself call Win32 functions.
    if (observer) observer(function, h);
    if (fail) t_last_error = ERROR_GEN_FAILURE;
    return !fail;
}

}  // namespace platform::win32

namespace platform {

void SetWin32CallObserver(Win32CallObserver observer) {
    auto& k = win32::hooks();
    std::lock_guard lock(k.mutex);
    k.observer = std::move(observer);
}

void FailWin32Call(const std::string& function, int skip) {
    auto& k = win32::hooks();
    std::lock_guard lock(k.mutex);
    k.fail_function = function;
    k.fail_skip = skip;
}

void ClearWin32CallHooks() {
    auto& k = win32::hooks();
    std::lock_guard lock(k.mutex);
    k.observer = nullptr;
    k.fail_function.clear();
    k.fail_skip = 0;
}

}  // namespace platform

using platform::win32::EnterCall;
using platform::win32::LookupHandle;
using platform::win32::SetLastErrorCode;

BOOL CloseHandle(HANDLE hObject) {
    if (!EnterCall("CloseHandle", hObject)) return FALSE;
    std::shared_ptr<platform::win32::KernelObject> object;
    {
        auto& t = platform::win32::table();
        std::lock_guard lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(hObject));
        if (it == t.objects.end()) {
            SetLastErrorCode(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(it->second);
        t.objects.erase(it);
    }
    // The object (and its descriptor) goes when the last user lets go of it:
    // here, or at the end of a ReadFile still running on another thread.
    object.reset();
    return TRUE;
}

DWORD GetLastError() { return platform::win32::t_last_error; }

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              OVERLAPPED* lpOverlapped) {
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
    if (!EnterCall("ReadFile", hFile)) return FALSE;
    auto object = LookupHandle(hFile);
    if (!object) return FALSE;
    // Only synchronous I/O exists here; a buffer must be given for any bytes.
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead > 0)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD done = 0;
    BOOL ok = object->Read(lpBuffer, nNumberOfBytesToRead, &done);
    if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
    return ok;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               OVERLAPPED* lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (!EnterCall("WriteFile", hFile)) return FALSE;
    auto object = LookupHandle(hFile);
    if (!object) return FALSE;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite > 0)) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD done = 0;
    BOOL ok = object->Write(lpBuffer, nNumberOfBytesToWrite, &done);
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
    return ok;
}
