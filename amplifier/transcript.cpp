/*
 * Keeps a bounded log of line records in the order they are made (bytes each way, host line
 * actions and amplifier happenings) and renders each one as text. Note and RecordLine fill a
 * LineRecord and pass it to Record. Record hands every record to the watcher first, then appends
 * it to a deque trimmed to the limit. The byte and time accessors pull one column out of the kept
 * records, so they see only what the limit kept.
 */
#include "amplifier/transcript.h"

#include <cstdio>

namespace amplifier {

const char* HappeningName(Happening h) {
    switch (h) {
        case Happening::kHeldInReset: return "held in reset by the break";
        case Happening::kBootRom: return "boot ROM listening";
        case Happening::kLockedOn: return "boot ROM locked on";
        case Happening::kEraseStart: return "erase started";
        case Happening::kEraseDone: return "erase done";
        case Happening::kEraseFailed: return "erase failed";
        case Happening::kProgramStarted: return "program started";
        case Happening::kCpuStopped: return "CPU stopped at an instruction it cannot execute";
        case Happening::kWatchdogReset: return "watchdog reset";
        case Happening::kFirmwareStarting: return "firmware starting";
        case Happening::kFirmwareReady: return "firmware ready";
        case Happening::kNoFirmware: return "blank flash: no firmware";
        case Happening::kRelayStart: return "relay to CONTROL";
        case Happening::kRelayEnd: return "relay ended";
        case Happening::kSectionEnd: return "section ended";
        case Happening::kProgramFailed: return "block not programmed";
        case Happening::kOverrun: return "receive overrun: byte lost";
        case Happening::kFramingError: return "framing error";
        case Happening::kLineDropped: return "line dropped";
        case Happening::kLostInBreak: return "host byte lost in the break";
    }
    // Reached only for a value outside the listed enumerators, since every case returns.
    return "?";
}

std::string Describe(const LineRecord& r) {
    char head[48];
    // Splits the microsecond time into whole seconds and a six-digit fraction: 3250125 µs prints
    // as "   3.250125 ".
    std::snprintf(head, sizeof head, "%4lld.%06lld ", static_cast<long long>(r.time / 1'000'000),
                  static_cast<long long>(r.time % 1'000'000));
    std::string s = head;
    char buf[96];
    switch (r.kind) {
        case LineRecord::Kind::kToAmp:
        case LineRecord::Kind::kToHost:
            // A byte shows its direction, the CPU's option name and the byte as sent, then the
            // value the receiver took if it was garbled, then the sender's rate.
            std::snprintf(buf, sizeof buf, "%s %-7s 0x%02X", r.kind == LineRecord::Kind::kToAmp ? "host>amp" : "amp>host",
                          updatefile::TargetOption(r.cpu), r.sent);
            s += buf;
            if (r.garbled) {
                std::snprintf(buf, sizeof buf, " garbled to 0x%02X", r.seen);
                s += buf;
            }
            std::snprintf(buf, sizeof buf, " @%u", r.rate);
            s += buf;
            break;
        case LineRecord::Kind::kBreak: s += r.on ? "break on" : "break off"; break;
        case LineRecord::Kind::kDtr: s += r.on ? "DTR on" : "DTR off"; break;
        case LineRecord::Kind::kRts: s += r.on ? "RTS on" : "RTS off"; break;
        case LineRecord::Kind::kHostRate:
            // For kHostRate the on flag marks an 8N1 frame; when it is off, "(not 8N1)" is added.
            std::snprintf(buf, sizeof buf, "host line %u bps%s", r.rate, r.on ? "" : " (not 8N1)");
            s += buf;
            break;
        case LineRecord::Kind::kEvent:
            std::snprintf(buf, sizeof buf, "%-7s %s", updatefile::TargetOption(r.cpu), HappeningName(r.what));
            s += buf;
            // A rate of 0 means the event carries none, so nothing is appended.
            if (r.rate) {
                std::snprintf(buf, sizeof buf, " (%u bps)", r.rate);
                s += buf;
            }
            break;
    }
    return s;
}

void Transcript::Record(const LineRecord& r) {
    if (watcher_) watcher_(r);
    if (limit_ == 0) return;
    // At the limit the oldest record goes first: with a limit of 3, a fourth record leaves records
    // 2, 3 and 4.
    if (records_.size() >= limit_) records_.pop_front();
    records_.push_back(r);
}

void Transcript::Note(Micros t, Target where, Happening what, std::uint32_t rate) {
    LineRecord r;
    r.time = t;
    r.kind = LineRecord::Kind::kEvent;
    r.cpu = where;
    r.what = what;
    r.rate = rate;
    Record(r);
}

void Transcript::RecordLine(Micros t, LineRecord::Kind kind, bool on, std::uint32_t rate) {
    LineRecord r;
    r.time = t;
    r.kind = kind;
    // Line actions leave cpu, sent, seen and what at their defaults; only kind, on and rate carry
    // meaning.
    r.on = on;
    r.rate = rate;
    Record(r);
}

std::vector<std::uint8_t> Transcript::BytesToAmp() const {
    std::vector<std::uint8_t> v;
    for (const LineRecord& r : records_)
        if (r.kind == LineRecord::Kind::kToAmp) v.push_back(r.sent);
    return v;
}

std::vector<std::uint8_t> Transcript::BytesToHost() const {
    std::vector<std::uint8_t> v;
    for (const LineRecord& r : records_)
        if (r.kind == LineRecord::Kind::kToHost) v.push_back(r.seen);
    return v;
}

std::vector<Micros> Transcript::TimesToHost() const {
    std::vector<Micros> v;
    for (const LineRecord& r : records_)
        if (r.kind == LineRecord::Kind::kToHost) v.push_back(r.time);
    return v;
}

}  // namespace amplifier
