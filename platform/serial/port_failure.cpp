/*
 * Keeps one process-wide record of the latest port failure behind a mutex, and turns failures into
 * text. Each RecordPortFailure replaces the previous record. TakePortFailure hands the record over
 * and empties the slot, and ClearPortFailure empties it without reading it. DescribePortFailure
 * builds a one-line description from the device, the reason and any holders.
 */
#include "platform/serial/port_failure.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {

struct Record {
    std::mutex mutex;
    std::optional<PortFailure> failure;
};

Record& record() {
    // Allocated once and held by a raw pointer, so it is never destroyed at exit and stays usable
    // from other static destructors.
    static Record* r = new Record;
    return *r;
}

}  // namespace

void RecordPortFailure(PortFailure failure) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.failure = std::move(failure);
}

std::optional<PortFailure> TakePortFailure() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    // Moving out of an optional leaves it engaged with a moved-from value, so the reset below is
    // what makes a second take return nothing.
    std::optional<PortFailure> f = std::move(r.failure);
    r.failure.reset();
    return f;
}

void ClearPortFailure() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.failure.reset();
}

const char* PortFailureKindName(PortFailureKind kind) {
    switch (kind) {
        case PortFailureKind::kNoSuchDevice: return "no-such-device";
        case PortFailureKind::kPermissionDenied: return "permission-denied";
        case PortFailureKind::kBusy: return "busy";
        case PortFailureKind::kNotASerialDevice: return "not-a-serial-device";
        case PortFailureKind::kSettingsRefused: return "settings-refused";
        case PortFailureKind::kConnectionRefused: return "connection-refused";
        case PortFailureKind::kNameNotResolved: return "name-not-resolved";
        case PortFailureKind::kNoRfc2217Answer: return "no-rfc2217-answer";
        case PortFailureKind::kLineLost: return "line-lost";
        case PortFailureKind::kTlsRefused: return "tls-refused";
        case PortFailureKind::kOther: return "other";
    }
    return "other";
}

std::string DescribeHolders(const std::vector<PortHolder>& holders) {
    std::string out;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        // Three holders give "PID 1 (a), PID 2 (b) and PID 3 (c)", one holder gets no separator,
        // and an empty list gives an empty string.
        if (i > 0) out += i + 1 == holders.size() ? " and " : ", ";
        out += "PID " + std::to_string(holders[i].pid) + " (" + holders[i].name + ")";
    }
    return out;
}

std::string DescribePortFailure(const PortFailure& f) {
    std::string line = f.device.empty() ? f.reason : f.device + ": " + f.reason;
    if (!f.holders.empty()) line += "; held by " + DescribeHolders(f.holders);
    return line;
}

std::string SecondsText(Micros us) {
    char buf[32];
    // %g drops trailing zeros: 500000 us gives "0.5 s" and 5000000 gives "5 s".
    std::snprintf(buf, sizeof buf, "%g s", static_cast<double>(us) / 1e6);
    return buf;
}

}  // namespace platform
