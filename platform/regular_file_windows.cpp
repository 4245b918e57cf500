// Reading a regular file whole on Windows: kernel32's calls, Windows's reason
// and error number. Paths are bytes in the ANSI code page.
#include <windows.h>

#include <algorithm>

#include "platform/regular_file.h"
#include "platform/win32/native/error_text.h"

namespace platform {
namespace {

constexpr DWORD kChunk = 1 << 16;

RegularFileRead SystemError(DWORD error) {
    return {RegularFileRead::Outcome::kSystemError, win32::WindowsErrorText(error), 0};
}

}  // namespace

RegularFileRead ReadRegularFile(const std::string& path, std::uint64_t limit, std::vector<std::uint8_t>* out) {
    // Backup semantics: a directory opens too, and is told as one.
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // An open failure gives Windows's text for GetLastError, with size 0.
    if (h == INVALID_HANDLE_VALUE) return SystemError(::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = ::GetFileType(h);
    RegularFileRead result;
    // Pipes, consoles and character devices are not FILE_TYPE_DISK, so they are refused before any
    // other check.
    if (type != FILE_TYPE_DISK) {
        result.outcome = RegularFileRead::Outcome::kNotRegular;
    } else if (!::GetFileInformationByHandle(h, &info)) {
        result = SystemError(::GetLastError());
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // Reached because backup semantics let CreateFileA open a directory.
        result.outcome = RegularFileRead::Outcome::kDirectory;
    } else {
        // The 64-bit size is built from its two 32-bit halves. For example, high 1 and low 16 give
        // 4294967312.
        result.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        if (result.size > limit) result.outcome = RegularFileRead::Outcome::kTooLarge;
    }
    // Any refusal closes the handle and returns without touching *out.
    if (result.outcome != RegularFileRead::Outcome::kRead) {
        ::CloseHandle(h);
        return result;
    }
    out->clear();
    // The 64 KiB buffer is on the heap, not the stack.
    std::vector<std::uint8_t> buf(kChunk);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buf.data(), kChunk, &n, nullptr)) {
            // A failed read keeps what was already appended to *out, but the outcome is
            // kSystemError.
            result = SystemError(::GetLastError());
            break;
        }
        if (n == 0) break;
        out->insert(out->end(), buf.begin(), buf.begin() + n);
    }
    ::CloseHandle(h);
    // On success the size becomes the bytes actually read, not the size looked at first.
    if (result.outcome == RegularFileRead::Outcome::kRead) result.size = out->size();
    return result;
}

}  // namespace platform
