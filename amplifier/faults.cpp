/*
 * Turns fault text such as "late:display:erase:1=500" into a Fault, or returns nullopt with an
 * optional message. A value after the first '=' is parsed and cut off first; the rest is split on
 * ':' into kind, target and further fields. The kind and the lower-case target are always checked;
 * then each kind has its own shape: slow takes only a target, fail, framing, weak and fwe-low take
 * an optional index and reject the decoder, drop needs a block number, and the others need an
 * exchange and an optional index.
 */
#include "amplifier/faults.h"

#include <charconv>
#include <vector>

namespace amplifier {

namespace {

// Indexed by the cast Exchange value, so this order must follow the Exchange enum.
constexpr const char* kExchangeNames[] = {"bitrate", "erase", "size-echo", "echo",
                                          "final",   "name",  "decoder-erase", "checksum"};

struct KindName {
    const char* name;
    FaultKind kind;
};
constexpr KindName kKinds[] = {
    {"silent", FaultKind::kSilent}, {"wrong", FaultKind::kWrong}, {"lower", FaultKind::kLowerCase},
    {"short", FaultKind::kShort},   {"split", FaultKind::kSplit}, {"late", FaultKind::kLate},
    {"fail", FaultKind::kEraseFails}, {"drop", FaultKind::kDrop}, {"slow", FaultKind::kSlow},
    {"framing", FaultKind::kFraming}, {"weak", FaultKind::kWeakUnit}, {"fwe-low", FaultKind::kFweLow},
};

// Empty fields are kept: "a::b" gives {"a", "", "b"} and "" gives {""}, so parts[0] always exists.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool ParseInt(const std::string& s, int* out) {
    if (s.empty()) return false;
    int base = 10;
    const char* first = s.data();
    // A "0x" prefix switches to hex, so "0x1F" gives 31; "0x" alone stays decimal and fails on the
    // 'x'.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        first += 2;
    }
    const char* last = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(first, last, *out, base);
    // ptr == last rejects trailing text such as "12ms"; the check on the sign rejects negative
    // values.
    return ec == std::errc() && ptr == last && *out >= 0;
}

std::optional<Fault> Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
}

}  // namespace



std::optional<Fault> ParseFault(const std::string& text, std::string* error) {
    std::string body = text;
    Fault f;
    if (const std::size_t eq = body.find('='); eq != std::string::npos) {
        if (!ParseInt(body.substr(eq + 1), &f.param)) return Fail(error, "bad value after '=' in \"" + text + "\"");
        body.resize(eq);
    }
    const std::vector<std::string> parts = Split(body, ':');
    const KindName* kind = nullptr;
    for (const KindName& k : kKinds)
        if (parts[0] == k.name) kind = &k;
    if (!kind) return Fail(error, "unknown fault kind \"" + parts[0] + "\"");
    f.kind = kind->kind;
    if (parts.size() < 2) return Fail(error, "no target in \"" + text + "\"");
    // Lower case only, as the README writes them.
    const int target = updatefile::ParseTargetOption(parts[1]);
    // The round trip keeps only the exact spelling TargetOption produces, refusing other forms the
    // parser might accept.
    if (target == updatefile::kNoTarget || parts[1] != updatefile::TargetOption(target))
        return Fail(error, "unknown target \"" + parts[1] + "\"");
    f.target = static_cast<Target>(target);

    // "*" sets the index to kEvery; anything else must be a non-negative number.
    auto parse_index = [&](const std::string& s) {
        if (s == "*") {
            f.index = kEvery;
            return true;
        }
        return ParseInt(s, &f.index);
    };

    switch (f.kind) {
        case FaultKind::kSlow:
            // Slow is "slow:TARGET" with an optional "=MS", for example "slow:control=50".
            if (parts.size() != 2) return Fail(error, "slow takes a target and =MS: \"" + text + "\"");
            return f;
        case FaultKind::kEraseFails:
        case FaultKind::kFraming:
        case FaultKind::kWeakUnit:
        case FaultKind::kFweLow:
            if (f.kind == FaultKind::kEraseFails) f.exchange = Exchange::kErase;
            if (f.target == Target::kDecoder) return Fail(error, parts[0] + " applies to the display or control CPU");
            if (parts.size() > 3 || (parts.size() == 3 && !parse_index(parts[2])))
                return Fail(error, parts[0] + " takes a target and an optional index: \"" + text + "\"");
            // Weak with no value gets kDefaultWeakPulses.
            if (f.kind == FaultKind::kWeakUnit && f.param < 0) f.param = kDefaultWeakPulses;
            return f;
        case FaultKind::kDrop:
            f.exchange = Exchange::kChecksum;
            // Drop needs exactly a block number or "*", as in "drop:decoder:12".
            if (parts.size() != 3 || !parse_index(parts[2]))
                return Fail(error, "drop takes a target and a block number: \"" + text + "\"");
            return f;
        default: break;
    }
    // The general form: "late:display:erase:1=500" has four parts.
    if (parts.size() < 3 || parts.size() > 4) return Fail(error, "expected KIND:TARGET:EXCHANGE[:INDEX]: \"" + text + "\"");
    bool exchange_found = false;
    for (int e = 0; e < kExchangeCount; ++e)
        if (parts[2] == kExchangeNames[e]) {
            f.exchange = static_cast<Exchange>(e);
            exchange_found = true;
        }
    if (!exchange_found) return Fail(error, "unknown exchange \"" + parts[2] + "\"");
    if (parts.size() == 4 && !parse_index(parts[3])) return Fail(error, "bad index \"" + parts[3] + "\"");
    return f;
}

}  // namespace amplifier
