#include "platform/serial/usb_device_id.h"

#include <cctype>

namespace platform {
namespace {

constexpr std::string_view kVendorTag = "VID_";
constexpr std::string_view kProductTag = "PID_";
constexpr std::size_t kIdDigits = 4;
// Between the ids and after them: '&' on the USB bus, '+' on a driver's bus.
constexpr std::string_view kIdSeparators = "&+";
constexpr char kLevelSeparator = '\\';
// Windows's instance ids for a device without a serial number hold these.
constexpr char kMadeUpMark = '&';

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Where `tag` starts in `s` from `from`, ignoring case; npos when nowhere.
std::size_t FindTag(std::string_view s, std::string_view tag, std::size_t from) {
    for (std::size_t i = from; i + tag.size() <= s.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < tag.size() && same; ++j) same = Upper(s[i + j]) == tag[j];
        if (same) return i;
    }
    return std::string_view::npos;
}

// The four hex digits after `tag` at `at`, lower-cased; empty when they are not.
std::string HexAfter(std::string_view s, std::size_t at, std::string_view tag) {
    const std::size_t start = at + tag.size();
    if (start + kIdDigits > s.size()) return {};
    std::string digits;
    for (std::size_t i = start; i < start + kIdDigits; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return {};
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    }
    // A fifth digit means this is not a four-digit id.
    if (start + kIdDigits < s.size() && std::isxdigit(static_cast<unsigned char>(s[start + kIdDigits]))) return {};
    return digits;
}

}  // namespace

std::optional<UsbDeviceId> ParseUsbDeviceId(std::string_view id) {
    const std::size_t vendor_at = FindTag(id, kVendorTag, 0);
    if (vendor_at == std::string_view::npos) return std::nullopt;
    UsbDeviceId out;
    out.vendor_id = HexAfter(id, vendor_at, kVendorTag);
    const std::size_t product_at = vendor_at + kVendorTag.size() + kIdDigits + 1;
    if (out.vendor_id.empty() || product_at > id.size() ||
        kIdSeparators.find(id[product_at - 1]) == std::string_view::npos ||
        FindTag(id, kProductTag, product_at) != product_at)
        return std::nullopt;
    out.product_id = HexAfter(id, product_at, kProductTag);
    if (out.product_id.empty()) return std::nullopt;

    // What follows the ids: "\SERIAL" (USB), "+SERIAL\INDEX" (a driver's
    // bus), "&REV_..." or "&MI_..\MADE&UP&ID" (no serial number).
    std::size_t rest = product_at + kProductTag.size() + kIdDigits;
    std::string_view serial;
    if (rest < id.size() && id[rest] == '+') {
        serial = id.substr(rest + 1);
        serial = serial.substr(0, serial.find(kLevelSeparator));
    } else {
        const std::size_t level = id.find(kLevelSeparator, rest);
        if (level != std::string_view::npos) serial = id.substr(level + 1);
    }
    if (serial.find(kMadeUpMark) == std::string_view::npos && serial.find(kLevelSeparator) == std::string_view::npos)
        out.serial = serial;
    return out;
}

}  // namespace platform
