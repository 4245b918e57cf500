/*
 * Turns nlohmann JSON values into this program's own text, and text back into values. NumberText
 * and StringText print single values, and Write walks objects and arrays recursively, either
 * compact or indented by kIndent, for both the name-ordered and the insertion-ordered value types.
 * ParseJson wraps the library's parser and keeps only the readable part of its error message.
 * ValidUtf8 cleans each string before the library escapes it, so the dump never meets a bad byte.
 */
#include "cli/render/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace cli {
namespace {

// Whole numbers up to here print as integers: every one of them is exact.
constexpr double kExactWhole = 9007199254740992.0;  // 2^53
// An exponent takes 'e', its sign and at least this many digits.
constexpr int kExponentDigits = 2;

std::string NumberText(double d) {
    if (!std::isfinite(d)) return "null";
    // Whole values take the integer path, so 3.0 prints as "3" and -0.0 as "0".
    if (std::trunc(d) == d && std::fabs(d) <= kExactWhole) return std::to_string(static_cast<std::int64_t>(d));
    // The shortest digits that read back as d, and where the point goes.
    char buf[64];
    // to_chars gives the shortest digits of |d| that read back exactly, e.g. "1.5e+20"; dropping
    // the point leaves "15" with exponent 20, so 21 digits would stand before a decimal point.
    const auto end = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific).ptr;
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    const int point = exponent + 1;  // digits before the point
    const int n = static_cast<int>(digits.size());
    // Decimal unless the exponent form is shorter; a tie stays decimal.
    int bias = 2 + kExponentDigits;
    if (n <= point && n > 1) ++bias;
    else if (n == 1 && point <= 0) --bias;
    // For 1.5e20: n 2, point 21, bias 5, and 21 > 7, so it prints "1.5e+20" rather than 21 digits.
    const bool scientific = point <= 0 ? 1 - point > bias : point > n && point > bias + n;
    std::string out = d < 0 ? "-" : "";
    if (scientific) {
        out += digits[0];
        if (n > 1) out += "." + digits.substr(1);
        const int a = std::abs(exponent);
        out += exponent < 0 ? "e-" : "e+";
        if (a < 10) out += '0';
        out += std::to_string(a);
    } else if (point <= 0) {
        // 0.05 has digits "5" and point -1, giving "0.05".
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= n) {
        // 2^60 prints as 1152921504606847000: its shortest exact digits padded with zeros, 19
        // characters against the 21 of the exponent form.
        out += digits + std::string(static_cast<std::size_t>(point - n), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string StringText(const std::string& s) {
    // Bad bytes are already replaced, so the dump, which is not asked to escape to ASCII, keeps
    // multi-byte characters as they are.
    return Json(ValidUtf8(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Pad(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// indent < 0: compact.
template <class J>
void Write(const J& v, int indent, int depth, std::string& out) {
    // Keys come in J's iteration order: by name for Json, as added for OrderedJson.
    switch (v.type()) {
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::array: {
            const bool object = v.is_object();
            out += object ? '{' : '[';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (indent >= 0) Pad(out, indent, depth + 1);
                if (object) {
                    out += StringText(it.key());
                    out += indent >= 0 ? ": " : ":";
                }
                Write(*it, indent, depth + 1, out);
            }
            // An empty one still takes two lines when indented.
            if (indent >= 0) Pad(out, indent, depth);
            out += object ? '}' : ']';
            break;
        }
        case nlohmann::json::value_t::string: out += StringText(v.template get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::number_float: out += NumberText(v.template get<double>()); break;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        // null, and any other kind, prints as null.
        default: out += "null"; break;
    }
}

constexpr int kIndent = 4;

}  // namespace

std::string JsonLine(const Json& value) {
    std::string out;
    Write(value, -1, 0, out);
    return out;
}

std::string JsonLine(const OrderedJson& value) {
    std::string out;
    Write(value, -1, 0, out);
    return out;
}

std::string JsonIndented(const Json& value) {
    std::string out;
    Write(value, kIndent, 0, out);
    return out + "\n";
}

std::string ParseJson(std::string_view text, Json* value) {
    try {
        *value = Json::parse(text);
        return {};
    } catch (const Json::parse_error& e) {
        // "[json.exception.parse_error.101] parse error at line 1, ...": the
        // words after the library's tag.
        std::string why = e.what();
        // A message without the library's bracketed tag is returned whole.
        if (const std::size_t tag = why.find("] "); why.starts_with("[json.") && tag != std::string::npos)
            why.erase(0, tag + 2);
        return why;
    }
}

std::string ValidUtf8(std::string_view s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // A stray continuation byte, or a byte from 0xF8 up, gets length 0 and is replaced on its
        // own.
        int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        std::uint32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        bool ok = len > 0 && i + static_cast<std::size_t>(len) <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        // No over-long form, no surrogate, nothing past U+10FFFF.
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below kLeast[2], and is refused; ED A0 80 is a surrogate, and a lead
        // of F5 to F7 gives more than U+10FFFF.
        if (ok && len > 1) ok = cp >= kLeast[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (ok) {
            out.append(s.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        } else {
            out += kReplacement;
            // Only the lead byte is replaced and the scan resumes at the next byte, so a truncated
            // E2 82 at the end becomes two U+FFFD.
            ++i;
        }
    }
    return out;
}

}  // namespace cli
