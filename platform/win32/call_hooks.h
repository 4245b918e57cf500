// Test access to the Win32 handle functions: watch every call, or make one
// particular call fail.
//
// The file and serial functions of windows.h (CreateFileA, ReadFile, WriteFile,
// SetFilePointer, GetFileSize, CloseHandle and all the comm functions) report
// themselves here by name. Tests use this to assert the exact sequence of
// calls a caller makes, and to reach failure paths that a healthy device never
// takes (a SetupComm that fails, say).
#pragma once

#include <functional>
#include <string>

#include "platform/win32/windows.h"

namespace platform {

// Called with the function's name and the handle it was given (nullptr for
// CreateFileA). An empty function removes the observer.
using Win32CallObserver = std::function<void(const std::string& function, HANDLE h)>;
void SetWin32CallObserver(Win32CallObserver observer);

// Makes a later call of `function` fail: the call that comes after `skip`
// further calls of it returns its failure value with ERROR_GEN_FAILURE and
// does nothing else. One failure per request; a new request replaces the old.
void FailWin32Call(const std::string& function, int skip = 0);

// Removes the observer and any pending failure.
void ClearWin32CallHooks();

}  // namespace platform
