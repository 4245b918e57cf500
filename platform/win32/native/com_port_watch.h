// The line observer (platform/serial/line_observer.h) of the COM ports that
// Windows opens. Our own ports report to it from their SerialDevice; a COM
// port's calls go straight to kernel32, so the routing reports them here,
// after each call returns, as the observed device does on Linux: the same
// happenings in the same order, with the time the call returned.
//
// A port keeps the observer of the thread that opened it until it closes;
// its opening is told (with the time it opened) with the first call that
// reports anything. A COM port opened as a SerialDevice and wrapped by
// ObserveLine reports through that wrapper, so calls made inside it are not
// reported here again. Windows tells only when a read returned, not when
// each byte came: a read's bytes are reported at once.
#pragma once

#include <windows.h>

#include <string>

namespace platform::win32 {

// A COM port Windows opened as `name`: watched by this thread's observer
// (nothing happens while there is none); nothing is told yet.
void WatchComPort(HANDLE h, const std::string& name);
// After CloseHandle: the port's close (its opening first if not yet told),
// and the port forgotten.
void UnwatchComPort(HANDLE h);

// The calls on a watched port, with what they returned; calls on any other
// handle report nothing.
void WatchedRead(HANDLE h, const void* data, DWORD got, BOOL ok);
void WatchedWrite(HANDLE h, const void* data, DWORD sent, BOOL ok);
void WatchedCommState(HANDLE h, const DCB& dcb, BOOL ok);
void WatchedEscape(HANDLE h, DWORD function, BOOL ok);
void WatchedBreak(HANDLE h, bool on, BOOL ok);
void WatchedPurge(HANDLE h, DWORD flags, BOOL ok);

}  // namespace platform::win32
