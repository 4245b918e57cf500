// The object table behind Win32 HANDLE values (files and serial ports).
//
// Internal to platform/win32: the functions of windows.h look their handle up
// here, call the object and set the thread's last error.
#pragma once

#include <memory>

#include "platform/serial/serial_device.h"
#include "platform/win32/comm_read_times.h"
#include "platform/win32/windows.h"

namespace platform::win32 {

// Whatever a handle stands for. ReadFile and WriteFile dispatch here; the
// object's destructor releases the underlying descriptor or device, so it
// runs when CloseHandle has removed it and no call is still using it.
class KernelObject {
public:
    virtual ~KernelObject() = default;
    // As ReadFile/WriteFile: TRUE on success with *done set (possibly short),
    // FALSE with the last error set.
    virtual BOOL Read(void* buf, DWORD n, DWORD* done) = 0;
    virtual BOOL Write(const void* buf, DWORD n, DWORD* done) = 0;
};

// Enters `object` into the table. The value returned is never 0 nor
// INVALID_HANDLE_VALUE, and is never handed out again after it is closed, so a
// handle closed twice fails instead of closing somebody else's object.
HANDLE AddHandle(std::shared_ptr<KernelObject> object);

void SetLastErrorCode(DWORD code);

// Whether `h` is in the table; sets no last error.
bool IsOwnHandle(HANDLE h);

// Ports that are not in the table (on Windows, its own COM ports): the byte
// times of their latest read, as the routing of ReadFile saw them, so that
// LatestReadByteTimes answers for every port. Forgotten when the handle closes.
void NoteOtherReadTimes(HANDLE h, ReadByteTimes times);
ReadByteTimes OtherReadByteTimes(HANDLE h);
void ForgetOtherHandle(HANDLE h);

// The object behind `h`, or nullptr (last error ERROR_INVALID_HANDLE) when `h`
// is not open or is of another kind.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
    auto object = std::dynamic_pointer_cast<T>(LookupHandle(h));
    if (!object) SetLastErrorCode(ERROR_INVALID_HANDLE);
    return object;
}

// Called on entry of every handle function with its Win32 name. Reports the
// call to a test's observer, and returns false (last error ERROR_GEN_FAILURE)
// when a test asked for this call to fail; the caller then returns failure at
// once without touching the device.
bool EnterCall(const char* function, HANDLE h);

// The line settings a DCB asks for; false for what no device here can do
// (DSR flow control, DTR handshake, RTS toggling, one-way hardware flow
// control, one-way XON/XOFF, NUL stripping, abort-on-error, error-character
// replacement).
bool LineFromDcb(const DCB& d, LineSettings* s);

// CreateFileA on a serial port name (comm.cpp): opens the device for
// exclusive use. INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE OpenCommPort(const char* name, DWORD access);

// Bits of dwFlagsAndAttributes that this layer refuses: only synchronous I/O.
constexpr DWORD kFileFlagOverlapped = 0x40000000u;

}  // namespace platform::win32
