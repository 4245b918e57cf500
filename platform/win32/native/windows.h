// The Win32 API on Windows: Windows's own <windows.h>, with the handle, comm,
// time and message-box functions routed through this program first.
//
// Windows has files and COM ports itself, and the system calls kernel32 for
// them. What Windows lacks are the ports this program serves itself (a name
// with a scheme: rfc2217://HOST:PORT, sim:...): their handles live in our own
// table (platform/win32/handle_table.h) and the routed functions send a call
// on such a handle to our implementation, any other to kernel32. GetTickCount
// and Sleep go to the program clock, so that a test's virtual clock drives
// every wait; MessageBoxA and RedrawWindow to the hooks of ui_hooks.h.
//
// The system calls the functions by their Win32 names, so the routing is done
// by name: each name below stands for its routed function, as <windows.h>
// itself lets CreateFile stand for CreateFileA. Two kinds of file see the
// names otherwise (a compile definition of the file, set in
// cmake/windows.cmake):
//   AMPFLASH_WIN32_OWN_CALLS  the files that implement our own handles
//                             (comm.cpp, handles.cpp): the names stand for
//                             the functions of our own table;
//   AMPFLASH_WIN32_ROUTING    the routing itself (native/*.cpp): the names are
//                             kernel32's, the routed functions are called by
//                             their namespace.
#pragma once

#include <windows.h>

#include <cstdint>

#define AMPFLASH_WIN32_ROUTED_DECLARATIONS                                                                    \
    HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,                          \
                       SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,               \
                       DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);                                    \
    BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,    \
                  OVERLAPPED* lpOverlapped);                                                                 \
    BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,                              \
                   LPDWORD lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped);                                \
    DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod); \
    DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);                                                 \
    BOOL CloseHandle(HANDLE hObject);                                                                        \
    BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);                                         \
    BOOL GetCommState(HANDLE hFile, DCB* lpDCB);                                                             \
    BOOL SetCommState(HANDLE hFile, DCB* lpDCB);                                                             \
    BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc);                                                     \
    BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);                                                         \
    BOOL SetCommTimeouts(HANDLE hFile, COMMTIMEOUTS* lpCommTimeouts);                                        \
    BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);                                                             \
    BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, COMSTAT* lpStat);                                    \
    BOOL SetCommBreak(HANDLE hFile);                                                                         \
    BOOL ClearCommBreak(HANDLE hFile);

// Called by the system, in front of kernel32 (platform/win32/native/*.cpp,
// time.cpp, ui.cpp).
namespace platform::win32::routed {
AMPFLASH_WIN32_ROUTED_DECLARATIONS
DWORD GetTickCount();
void Sleep(DWORD dwMilliseconds);
int MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
BOOL RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN hrgnUpdate, UINT flags);
}  // namespace platform::win32::routed

// Our own handles (comm.cpp, handles.cpp): the same calls on the handles of
// our table. A failure sets our own last error, which GetLastError here
// returns and the routed call hands on to Windows's. CreateFileA,
// SetFilePointer and GetFileSize have no own version here: our ports are
// opened by OpenCommPort (handle_table.h) and have no file pointer.
namespace platform::win32::own {
AMPFLASH_WIN32_ROUTED_DECLARATIONS
DWORD GetLastError();
}  // namespace platform::win32::own

#undef AMPFLASH_WIN32_ROUTED_DECLARATIONS

#if !defined(AMPFLASH_WIN32_ROUTING)
#if defined(AMPFLASH_WIN32_OWN_CALLS)
#define AMPFLASH_WIN32_CALL(name) platform::win32::own::name
#define GetLastError platform::win32::own::GetLastError
#else
#define AMPFLASH_WIN32_CALL(name) platform::win32::routed::name
#define GetTickCount platform::win32::routed::GetTickCount
#define Sleep platform::win32::routed::Sleep
#define MessageBoxA platform::win32::routed::MessageBoxA
#define RedrawWindow platform::win32::routed::RedrawWindow
#endif

#define CreateFileA AMPFLASH_WIN32_CALL(CreateFileA)
#define ReadFile AMPFLASH_WIN32_CALL(ReadFile)
#define WriteFile AMPFLASH_WIN32_CALL(WriteFile)
#define SetFilePointer AMPFLASH_WIN32_CALL(SetFilePointer)
#define GetFileSize AMPFLASH_WIN32_CALL(GetFileSize)
#define CloseHandle AMPFLASH_WIN32_CALL(CloseHandle)
#define SetupComm AMPFLASH_WIN32_CALL(SetupComm)
#define GetCommState AMPFLASH_WIN32_CALL(GetCommState)
#define SetCommState AMPFLASH_WIN32_CALL(SetCommState)
#define EscapeCommFunction AMPFLASH_WIN32_CALL(EscapeCommFunction)
#define SetCommMask AMPFLASH_WIN32_CALL(SetCommMask)
#define SetCommTimeouts AMPFLASH_WIN32_CALL(SetCommTimeouts)
#define PurgeComm AMPFLASH_WIN32_CALL(PurgeComm)
#define ClearCommError AMPFLASH_WIN32_CALL(ClearCommError)
#define SetCommBreak AMPFLASH_WIN32_CALL(SetCommBreak)
#define ClearCommBreak AMPFLASH_WIN32_CALL(ClearCommBreak)
#endif  // !AMPFLASH_WIN32_ROUTING
