// Writing a file whole on Windows: a new file beside it, flushed, then moved
// over it in one step with MoveFileExW (MOVEFILE_WRITE_THROUGH: the move is
// on the disk when the call returns). Paths are bytes in the ANSI code page,
// as every path of the system is on Windows.
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/whole_file.h"
#include "platform/win32/native/error_text.h"

namespace platform {
namespace {

constexpr const wchar_t* kTempInfix = L".ampflash-new-";
constexpr int kNameAttempts = 100;  // names tried for the new file

std::string Why(const std::string& what, const std::string& path, DWORD error) {
    return what + " " + path + ": " + win32::WindowsErrorText(error);
}

std::wstring Wide(const std::string& bytes) {
    if (bytes.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    return wide;
}

bool WriteAll(HANDLE h, std::string_view bytes) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - put, 1u << 30));
        DWORD n = 0;
        if (!::WriteFile(h, bytes.data() + put, chunk, &n, nullptr)) return false;
        if (n == 0) {
            ::SetLastError(ERROR_DISK_FULL);
            return false;
        }
        put += n;
    }
    return true;
}

// A console, NUL or a COM port takes the bytes as they come.
std::string WriteInPlace(const std::string& path, const std::wstring& wide, std::string_view bytes) {
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Why("cannot open", path, ::GetLastError());
    const bool ok = WriteAll(h, bytes);
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    return ok ? std::string() : Why("cannot write", path, error);
}

bool IsDevice(const std::wstring& wide) {
    HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool device = ::GetFileType(h) != FILE_TYPE_DISK;
    ::CloseHandle(h);
    return device;
}

}  // namespace

std::string WriteFileWhole(const std::string& path, std::string_view bytes) {
    const std::wstring wide = Wide(path);
    if (IsDevice(wide)) return WriteInPlace(path, wide, bytes);

    // The new file: beside the old one, so that the move stays on its volume.
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kNameAttempts && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = wide + kTempInfix + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(attempt);
        h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h == INVALID_HANDLE_VALUE) return Why("cannot create a file beside", path, ::GetLastError());

    auto fail = [&](const char* what) {
        const DWORD error = ::GetLastError();
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        ::DeleteFileW(temp.c_str());
        return Why(what, path, error);
    };
    if (!WriteAll(h, bytes) || !::FlushFileBuffers(h)) return fail("cannot write");
    ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    if (!::MoveFileExW(temp.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail("cannot replace");
    return {};
}

}  // namespace platform
