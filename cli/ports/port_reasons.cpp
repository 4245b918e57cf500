/*
 * Prints a port's failure record and the warnings before a run as indented lines. A text with
 * several lines is split so that its label goes on the first line only, and the later lines get a
 * deeper indent.
 */
#include "cli/ports/port_reasons.h"

#include "cli/base/text.h"
#include "platform/serial/port_failure.h"

namespace cli {
namespace {

// The lines of `text`, the first after `first`, the others after `rest`.
void PrintLines(std::FILE* out, const std::string& first, const std::string& rest, const std::string& text) {
    std::size_t at = 0;
    const std::string* prefix = &first;
    for (;;) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Empty lines are dropped, except the first, so an empty text still prints its label once;
        // "a\n\nb" with labels "  " and "    " prints "  a" then "    b".
        if (!line.empty() || prefix == &first) std::fprintf(out, "%s%s\n", prefix->c_str(), Printable(line).c_str());
        if (end == std::string::npos) break;
        prefix = &rest;
        at = end + 1;
    }
}

}  // namespace

void PrintPortFailure(std::FILE* out) {
    // Taking the record clears it, so a second call prints nothing until another failure is
    // recorded.
    if (const std::optional<platform::PortFailure> f = platform::TakePortFailure()) PrintPortFailure(out, *f);
}

void PrintPortFailure(std::FILE* out, const platform::PortFailure& f) {
    PrintLines(out, "  ", "    ", platform::DescribePortFailure(f));
    if (!f.hint.empty()) PrintLines(out, "  hint: ", "    ", f.hint);
    for (const std::string& note : f.notes) PrintLines(out, "  note: ", "    ", note);
    std::fflush(out);
}

void PrintPortWarnings(std::FILE* out, const std::string& port_name) {
    for (const std::string& warning : PortWarnings(port_name)) {
        // An empty entry is a warning that does not apply here and is skipped.
        if (!warning.empty()) PrintLines(out, "ampflash: warning: ", "  ", warning);
    }
    std::fflush(out);
}

}  // namespace cli
