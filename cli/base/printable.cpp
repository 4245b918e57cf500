/*
 * Escapes bytes below 0x20 and DEL, and passes every other byte, including UTF-8 multibyte bytes,
 * through unchanged.
 */
#include <cstdio>

#include "cli/base/text.h"

namespace cli {

std::string Printable(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char esc[5];
            // esc holds four characters plus NUL; a newline, 0x0A, becomes "\x0A".
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace cli
