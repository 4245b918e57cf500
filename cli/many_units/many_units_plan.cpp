// The ports of a run on many units: the ports file, how many units at once,
// and which two names are one device.
#include <algorithm>
#include <cstdlib>

#include "cli/base/cli.h"
#include "cli/base/text.h"
#include "cli/many_units/many_units.h"
#include "cli/many_units/unit_processes.h"
#include "cli/ports/port_arg.h"

namespace cli {
namespace {

// Handed to the reader as its limit and checked again after it, so a ports file of more than 1 MiB
// (1024 KiB in the message) is refused rather than split into ports.
constexpr std::size_t kMaxPortsFileBytes = 1 << 20;  // far more than any bench has lines

// A line of a ports file (a binary one, maybe) in a message: its control
// characters escaped, at most kShownBytes of it.
constexpr std::size_t kShownBytes = 80;
// Cut to kShownBytes before escaping, so only the shown part is escaped; "..." marks that the line
// was longer.
std::string Shown(const std::string& s) {
    return Printable(s.substr(0, kShownBytes)) + (s.size() > kShownBytes ? "..." : "");
}

// Strips spaces, tabs and CRs at both ends, so a file with CRLF line ends gives the same ports; an
// all-blank line gives "".
std::string Trim(const std::string& s) {
    const std::size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

// Two port names for a sentence.
std::string Pair(const std::string& a, const std::string& b) { return "'" + a + "' and '" + b + "'"; }

}  // namespace

std::vector<PortLine> PortsFileLines(const std::string& text) {
    std::vector<PortLine> ports;
    std::size_t at = 0;
    // Runs while `at` is at most the size, so a last line with no newline is read; text ending in
    // '\n' yields one more empty line, which is dropped. Every line counts toward `number`, blank
    // or not, so messages name the line as it stands in the file.
    for (int number = 1; at <= text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // The comment is cut before trimming: "COM3  # bench 2" becomes "COM3", and a '#' can
        // never be part of a port.
        line = Trim(line.substr(0, line.find('#')));
        if (!line.empty()) ports.push_back({number, line});
        at = end + 1;
    }
    return ports;
}

// The same lines without their numbers and without any checking; ReadPortsFile is the one that
// checks.
std::vector<std::string> ParsePortsFile(const std::string& text) {
    std::vector<std::string> ports;
    for (PortLine& l : PortsFileLines(text)) ports.push_back(std::move(l.port));
    return ports;
}

std::string ReadPortsFile(const std::string& path, std::vector<std::string>* ports) {
    const std::string name = "--ports-file " + path;
    std::string text;
    if (const std::string why = ReadPortsFileText(path, kMaxPortsFileBytes, &text); !why.empty())
        return name + ": cannot be read: " + why;
    if (text.size() > kMaxPortsFileBytes)
        return name + ": more than " + std::to_string(kMaxPortsFileBytes / 1024) +
               " KiB: not a ports file (one port a line)";
    const std::vector<PortLine> lines = PortsFileLines(text);
    if (lines.empty()) return name + ": names no port (one port a line; '#' starts a comment)";
    // Lines are checked in order and the first bad one ends the read; ports of earlier lines have
    // already been appended to *ports by then.
    for (const PortLine& l : lines) {
        const std::string where = name + ", line " + std::to_string(l.line) + ": ";
        // A tab or CR inside a port is caught here, since Trim only strips the ends; the column
        // counts from 1 in the trimmed port.
        const auto bad = std::find_if(l.port.begin(), l.port.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        });
        if (bad != l.port.end())
            return where + "'" + Shown(l.port) + "' holds a control character at column " +
                   std::to_string(bad - l.port.begin() + 1) + ": not a port (a binary file?)";
        PortArg parsed;
        if (const std::string why = ParsePortArg(l.port, &parsed); !why.empty()) return where + why;
        ports->push_back(l.port);
    }
    return {};
}

std::string UnitLimitProblem(std::size_t units) {
    std::size_t limit = kDefaultMaxUnits;
    if (const char* v = std::getenv(kMaxUnitsVariable); v && *v) {
        char* end = nullptr;
        // An unset or empty variable keeps 64. Trailing text, 0 and a leading '-' are refused,
        // since strtoull would turn "-1" into a huge limit. With no variable, 70 ports give "70
        // units, more than 64 ... AMPFLASH_MAX_UNITS=70".
        const unsigned long long n = std::strtoull(v, &end, 10);
        if (*end || n == 0 || v[0] == '-')
            return std::string(kMaxUnitsVariable) + "='" + Shown(v) + "' is not a number of units (1 or more)";
        limit = static_cast<std::size_t>(n);
    }
    if (units <= limit) return {};
    return std::to_string(units) + " units, more than " + std::to_string(limit) +
           " at once (each unit is a process of its own); split the ports into several runs, or raise the limit with " +
           kMaxUnitsVariable + "=" + std::to_string(units);
}

// Each port's keys are worked out once, then every pair is compared with the earlier port named
// first. The first shared key found is reported, and its "tcp:" or "chr:" prefix picks the
// wording.
std::string SamePorts(const std::vector<std::string>& ports) {
    std::vector<std::vector<std::string>> keys;
    keys.reserve(ports.size());
    for (const std::string& p : ports) keys.push_back(PortKeys(p));
    for (std::size_t i = 0; i < ports.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            for (const std::string& k : keys[i]) {
                if (std::find(keys[j].begin(), keys[j].end(), k) == keys[j].end()) continue;
                const std::string what = k.starts_with("tcp:")   ? "the same RFC 2217 server (" + k.substr(4) + ")"
                                         : k.starts_with("chr:") ? "the same device (" + PortDeviceShown(ports[i]) + ")"
                                                                 : "the same port";
                return "the ports " + Pair(ports[j], ports[i]) + " are " + what +
                       ": each unit needs a port of its own";
            }
        }
    }
    return {};
}

}  // namespace cli
