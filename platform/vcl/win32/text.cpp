// Program text and file names to and from the -W functions.
#include <cstring>

#include "platform/vcl/win32/internal.h"

namespace vcl {
namespace {

std::wstring ToWide(UINT code_page, const char* bytes, int n) {
    if (n <= 0) return {};
    const int wide = MultiByteToWideChar(code_page, 0, bytes, n, nullptr, 0);
    if (wide <= 0) return {};
    std::wstring out(static_cast<std::size_t>(wide), L'\0');
    MultiByteToWideChar(code_page, 0, bytes, n, out.data(), wide);
    return out;
}

}  // namespace

std::wstring WideFromAnsi(const std::string& bytes) {
    // A text ends at its first NUL, as a C string does.
    return ToWide(kTextCodePage, bytes.c_str(), static_cast<int>(std::strlen(bytes.c_str())));
}

std::wstring WideFromFileName(const std::string& bytes) {
    return ToWide(CP_ACP, bytes.c_str(), static_cast<int>(std::strlen(bytes.c_str())));
}

std::string FileNameFromWide(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace vcl
