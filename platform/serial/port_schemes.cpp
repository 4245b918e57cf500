/*
 * Maps the scheme of a port name to the code that opens it. rfc2217 and rfc2217s are built in and
 * are checked before a mutex-guarded table of registered factories, so a table entry under either
 * name is never reached. All keys are stored in lower case, to match what SplitScheme returns.
 */
#include "platform/serial/port_schemes.h"

#include <cctype>
#include <map>
#include <mutex>

#include "platform/serial/rfc2217_device.h"

namespace platform {
namespace {

constexpr const char* kRfc2217Scheme = "rfc2217";
constexpr const char* kRfc2217sScheme = "rfc2217s";  // RFC 2217 over TLS

struct SchemeTable {
    std::mutex mutex;
    std::map<std::string, SerialDeviceFactory> factories;
};

SchemeTable& schemes() {
    static SchemeTable* t = new SchemeTable;  // registrations come from static initialisers
    return *t;
}

SerialDeviceFactory FindScheme(const std::string& scheme) {
    SchemeTable& t = schemes();
    std::lock_guard lock(t.mutex);
    auto it = t.factories.find(scheme);
    // The factory is returned by value, so callers run it after the lock is released.
    return it == t.factories.end() ? nullptr : it->second;
}

}  // namespace

// "scheme:rest" with a URL-style scheme of two or more characters.
bool SplitScheme(const std::string& name, std::string* scheme, std::string* rest) {
    auto colon = name.find(':');
    if (colon == std::string::npos || colon < 2) return false;
    if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    std::string s = name.substr(0, colon);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme) *scheme = s;
    if (rest) *rest = name.substr(colon + 1);
    return true;
}

bool IsKnownScheme(const std::string& scheme) {
    return scheme == kRfc2217Scheme || scheme == kRfc2217sScheme || FindScheme(scheme) != nullptr;
}

std::unique_ptr<SerialDevice> OpenSchemePort(const std::string& scheme, const std::string& rest,
                                             std::uint32_t* error) {
    if (scheme == kRfc2217Scheme) return OpenRfc2217Device(rest, error);
    if (scheme == kRfc2217sScheme) return OpenRfc2217sDevice(rest, error);
    return FindScheme(scheme)(rest, error);
}

void RegisterSerialScheme(const std::string& scheme, SerialDeviceFactory factory) {
    std::string key = scheme;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SchemeTable& t = schemes();
    std::lock_guard lock(t.mutex);
    // A null factory unregisters the scheme, and a second registration replaces the first.
    if (factory) {
        t.factories[key] = factory;
    } else {
        t.factories.erase(key);
    }
}

}  // namespace platform
