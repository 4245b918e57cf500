/*
 * Builds and parses the name of an inherited file: a fixed prefix followed by the handle's value
 * in decimal, so a name round-trips back to the same handle value.
 */
#include "platform/win32/inherited_file.h"

#include <cstdint>
#include <string_view>

namespace platform::win32 {
namespace {

constexpr std::string_view kPrefix = "\\\\.\\inherited-handle\\";
constexpr std::size_t kMaxDigits = 20;  // a 64-bit number

}  // namespace

std::string InheritedFileName(HANDLE h) {
    return std::string(kPrefix) + std::to_string(reinterpret_cast<std::uintptr_t>(h));
}

std::optional<HANDLE> InheritedFileHandle(const std::string& name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    const std::string_view digits = std::string_view(name).substr(kPrefix.size());
    // An empty or over-long number names no handle.
    if (digits.empty() || digits.size() > kMaxDigits) return std::nullopt;
    std::uintptr_t n = 0;
    for (char c : digits) {
        // Any non-digit, such as a sign or space, rejects the name; the digits "1234" build n =
        // 1234 one digit at a time.
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uintptr_t>(c - '0');
    }
    return reinterpret_cast<HANDLE>(n);
}

}  // namespace platform::win32
