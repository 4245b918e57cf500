// The window's CP932 bytes and the command line's UTF-8 through Windows's
// own code page tables.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "cli/base/text.h"

namespace cli {
namespace {

constexpr UINT kWindowCodePage = 932;

std::wstring Wide(UINT code_page, DWORD flags, const std::string& bytes) {
    if (bytes.empty()) return {};
    const int n = static_cast<int>(bytes.size());
    const int wide = MultiByteToWideChar(code_page, flags, bytes.data(), n, nullptr, 0);
    if (wide <= 0) return {};
    std::wstring out(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(code_page, flags, bytes.data(), n, out.data(), wide);
    return out;
}

std::string Narrow(UINT code_page, const std::wstring& text, BOOL* lossy) {
    if (text.empty()) return {};
    const int n = static_cast<int>(text.size());
    // Windows refuses the "used default" question for UTF-8.
    BOOL* used_default = code_page == CP_UTF8 ? nullptr : lossy;
    const DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int bytes = WideCharToMultiByte(code_page, flags, text.data(), n, nullptr, 0, nullptr, used_default);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(code_page, flags, text.data(), n, out.data(), bytes, nullptr, used_default);
    return out;
}

}  // namespace

std::string Utf8FromAnsi(const std::string& bytes) {
    // A text ends at its first NUL, as the window's C strings do.
    return Narrow(CP_UTF8, Wide(kWindowCodePage, 0, std::string(bytes.c_str())), nullptr);
}

std::optional<std::string> AnsiFromUtf8(const std::string& utf8, std::string* why) {
    const std::wstring text = Wide(CP_UTF8, MB_ERR_INVALID_CHARS, utf8);
    if (text.empty() && !utf8.empty()) {
        if (why) *why = "bytes that are not UTF-8";
        return std::nullopt;
    }
    std::string out;
    int position = 0;  // in characters, from 1
    for (std::size_t i = 0; i < text.size();) {
        ++position;
        const std::size_t n = IS_HIGH_SURROGATE(text[i]) && i + 1 < text.size() ? 2 : 1;
        const std::wstring character = text.substr(i, n);
        BOOL lossy = FALSE;
        const std::string bytes = Narrow(kWindowCodePage, character, &lossy);
        // Only a code that reads back as the same character is taken.
        if (lossy || bytes.empty() || Wide(kWindowCodePage, 0, bytes) != character) {
            if (why) {
                const unsigned code = n == 2 ? 0x10000u + ((text[i] - 0xD800u) << 10) + (text[i + 1] - 0xDC00u)
                                             : static_cast<unsigned>(text[i]);
                char hex[16];
                std::snprintf(hex, sizeof hex, "U+%04X", code);
                *why = "'" + Narrow(CP_UTF8, character, nullptr) + "' (" + hex + "), character " +
                       std::to_string(position);
            }
            return std::nullopt;
        }
        out += bytes;
        i += n;
    }
    return out;
}

}  // namespace cli
