/*
 * Turns a Windows error code into readable text: the system's own message from FormatMessageA,
 * trimmed, with the code appended, or the bare code when the system has no message for it.
 */
#include "platform/win32/native/error_text.h"

#include <windows.h>

namespace platform::win32 {

std::string WindowsErrorText(std::uint32_t code) {
    char* text = nullptr;
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string words = n > 0 && text ? std::string(text, n) : std::string();
    if (text) ::LocalFree(text);
    // Trailing CR, LF, spaces and full stops go, so the parenthesised code ends the sentence.
    while (!words.empty() && (words.back() == '\r' || words.back() == '\n' || words.back() == ' ' || words.back() == '.'))
        words.pop_back();
    if (words.empty()) return "Windows error " + std::to_string(code);
    return words + " (Windows error " + std::to_string(code) + ")";
}

}  // namespace platform::win32
