/*
 * Provides the small helpers that the commands share: the model name of a file type, a usage-error
 * report, help detection, ASCII lower-casing, --rate parsing and ArgReader. ArgReader walks the
 * argument vector one element at a time. Next must be called before Current, Is, Value or
 * IsPositional, and Next decides whether the current argument counts as an option. Value may
 * consume the following argument, and the next call to Next then skips it.
 */
#include <cctype>
#include <cstdio>

#include "cli/base/cli.h"
#include "updatefile/UpdateFileInfo.h"

namespace cli {

const char* ModelName(int fileType) {
    // A file type that matches neither constant gives the empty string.
    return fileType == kFileTypePXK4200LM ? "PX-K4200LM" : fileType == kFileTypeMQDX318KPZ ? "MQDX318KPZ" : "";
}

int UsageError(std::string_view command, const std::string& why) {
    const int n = static_cast<int>(command.size());
    // A string_view need not end in NUL, so each "%.*s" takes its length n explicitly.
    std::fprintf(stderr, "ampflash %.*s: %s\nsee 'ampflash %.*s --help'\n", n, command.data(), why.c_str(), n,
                 command.data());
    return kExitUsage;
}

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

std::string Lower(std::string s) {
    // The cast to unsigned char keeps bytes at 0x80 and above out of tolower's undefined negative
    // range.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string ParseRate(const std::string& value, int* rate) {
    for (int r : kRates) {
        // The comparison is against exact decimal text, so "057600" or " 9600" is refused.
        if (value == std::to_string(r)) {
            *rate = r;
            return {};
        }
    }
    return "--rate takes 57600, 38400, 19200 or 9600, not '" + value + "'";
}

bool ArgReader::Next() {
    if (next_ >= args_.size()) return false;
    current_ = args_[next_++];
    positional_ = false;
    if (!options_ended_ && current_ == "--") {
        options_ended_ = true;
        // Only the first "--" is swallowed: options_ended_ is then set, so a later "--" is
        // returned as a positional.
        return Next();
    }
    // A lone "-" is a name (as for files), not an option.
    positional_ = options_ended_ || current_.size() < 2 || current_[0] != '-';
    return true;
}

bool ArgReader::Is(std::string_view name) const {
    if (positional_) return false;
    std::string_view c = current_;
    // For "--rate=9600", Is("--rate") matches, while "--rates" does not, because the character
    // after the name must be '='.
    return c == name || (c.size() > name.size() && c.starts_with(name) && c[name.size()] == '=');
}

bool ArgReader::Value(std::string* out) {
    // With no '=', the following argument is taken whatever it looks like: "--rate --json" yields
    // "--json" as the value.
    const std::size_t eq = current_.find('=');
    if (eq != std::string::npos) {
        *out = current_.substr(eq + 1);
        return true;
    }
    if (next_ >= args_.size()) return false;
    *out = args_[next_++];
    return true;
}

bool ArgReader::IsPositional() const { return positional_; }

}  // namespace cli
