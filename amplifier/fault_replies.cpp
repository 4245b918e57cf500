// Every reply of the amplifier goes out through Reply(), which applies the
// faults placed at its position (see faults.h): what "wrong" sends, and the
// default times of the others.
#include <algorithm>
#include <cctype>

#include "amplifier/model.h"

namespace amplifier {

namespace {

constexpr std::uint8_t kWrongBitRateAnswer = 0x80;
constexpr std::uint8_t kWrongEraseAnswer = 0x00;
constexpr std::uint8_t kWrongFinal = 0xFF;
constexpr std::uint8_t kWrongDecoderErased = 0x55;
constexpr Micros kDefaultSplitGap = 300'000;
constexpr Micros kDefaultLate = 1'000'000;
constexpr Micros kDefaultSlow = 100'000;

// A negative param means no value was given and selects the fallback; 250 gives 250000 µs, and 0
// gives no delay at all.
Micros Millis(int param, Micros fallback) { return param >= 0 ? Micros{param} * 1000 : fallback; }

// Faults that change one reply at its position.
bool IsPositional(FaultKind k) {
    // Only these kinds are matched against an exchange and index and rewrite one reply; the
    // remaining kinds are applied by other code.
    switch (k) {
        case FaultKind::kSilent:
        case FaultKind::kWrong:
        case FaultKind::kLowerCase:
        case FaultKind::kShort:
        case FaultKind::kSplit:
        case FaultKind::kLate: return true;
        default: return false;
    }
}

void MakeWrong(Target cpu, Exchange ex, int param, std::vector<std::uint8_t>* bytes) {
    // Nothing to rewrite once a silent fault has already emptied the reply.
    if (bytes->empty()) return;
    auto& v = *bytes;
    const bool given = param >= 0;
    // A given value is cut to its low byte and replaces the first byte of the reply.
    const auto p = static_cast<std::uint8_t>(param);
    switch (ex) {
        case Exchange::kBitRate: v[0] = given ? p : kWrongBitRateAnswer; break;
        case Exchange::kErase: v[0] = given ? p : kWrongEraseAnswer; break;
        case Exchange::kSizeEcho:
            if (given)
                v[0] = p;
            else if (v.size() == 2)
                std::swap(v[0], v[1]);
            else
                v[0] ^= 0xFF;
            break;
        case Exchange::kEcho:
        case Exchange::kChecksum: v[0] = given ? p : static_cast<std::uint8_t>(v[0] ^ 0xFF); break;
        case Exchange::kFinal: v[0] = given ? p : kWrongFinal; break;
        case Exchange::kName: {
            // The other CPU answers.
            const char* other = CpuName(cpu == Target::kDisplay ? Target::kControl : Target::kDisplay);
            // At most kNameLength bytes are overwritten with the other CPU's name.
            for (std::size_t i = 0; i < std::min(v.size(), kNameLength); ++i) v[i] = static_cast<std::uint8_t>(other[i]);
            break;
        }
        case Exchange::kDecoderErase: v[0] = given ? p : kWrongDecoderErased; break;
    }
}

}  // namespace

// Post-increment: returns the count so far as this occurrence's index, starting at 0, and advances
// it.
int Model::NextOccurrence(Target t, Exchange e) { return occurrences[static_cast<int>(t)][static_cast<int>(e)]++; }

// Reads the count without advancing it, so two calls give the same index until NextOccurrence
// runs.
int Model::Occurrences(Target t, Exchange e) const { return occurrences[static_cast<int>(t)][static_cast<int>(e)]; }

bool Model::HasPositionalFault(Target t, Exchange e, int index) const {
    return std::any_of(cfg.faults.begin(), cfg.faults.end(),
                       [&](const Fault& f) { return IsPositional(f.kind) && f.Matches(t, e, index); });
}

bool Model::HasFault(FaultKind kind, Target t, int index) const {
    return std::any_of(cfg.faults.begin(), cfg.faults.end(), [&](const Fault& f) { return f.At(kind, t, index); });
}

Micros Model::Reply(Cpu& c, Target pos, Exchange ex, int index, std::vector<std::uint8_t> bytes, Micros ready) {
    const std::size_t nominal = bytes.size();
    Micros gap = 0;
    for (const Fault& f : cfg.faults) {
        // Slow delays every reply of its target whatever the exchange or index, and several slow
        // faults add up.
        if (f.kind == FaultKind::kSlow && f.target == pos) ready += Millis(f.param, kDefaultSlow);
        // Positional faults apply in config order, so a short after a silent finds nothing to
        // remove.
        if (!IsPositional(f.kind) || !f.Matches(pos, ex, index)) continue;
        switch (f.kind) {
            case FaultKind::kSilent: bytes.clear(); break;
            case FaultKind::kWrong: MakeWrong(c.id, ex, f.param, &bytes); break;
            case FaultKind::kLowerCase:
                for (std::size_t i = 0; i < std::min(bytes.size(), kNameLength); ++i)
                    bytes[i] = static_cast<std::uint8_t>(std::tolower(bytes[i]));
                break;
            case FaultKind::kShort:
                if (!bytes.empty()) bytes.pop_back();
                break;
            case FaultKind::kSplit: gap = Millis(f.param, kDefaultSplitGap); break;
            case FaultKind::kLate: ready += Millis(f.param, kDefaultLate); break;
            default: break;
        }
    }
    // A reply emptied by faults returns when its last nominal byte would have ended, so callers
    // keep scheduling as if it had gone out; a reply that was empty from the start returns
    // `ready`.
    if (bytes.empty()) return nominal ? ByteEnd(ready, nominal - 1, c.rate) : ready;
    Micros done = ready;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        done = c.tx.Queue(i == 1 && gap ? done + gap : ready, bytes[i], c.rate, c.frame_ok);
    return done;
}

void Model::ScheduleDropAfter(Target t, int block, Micros done) {
    // A drop fault names a checksum block; the line drop is scheduled for when that block's reply
    // has left.
    for (const Fault& f : cfg.faults)
        if (f.kind == FaultKind::kDrop && f.Matches(t, Exchange::kChecksum, block))
            Schedule(done, [this](Micros when) { DropLine(when); });
}

}  // namespace amplifier
