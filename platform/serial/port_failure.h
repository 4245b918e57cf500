// Why the last port of this process failed, as data: which device, what the
// operating system (or the server at the other end) said, who holds the port,
// and what the user can do about it.
//
// The window shows only its own boxes; front ends that have room for more
// (the command line) take the record and print it under the box. Each
// SerialDevice backend fills it when it cannot open or set up its device and
// when its line goes away in the middle of a run; opening a port clears it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial/port_holders.h"

namespace platform {

enum class PortFailureKind : std::uint8_t {
    kNoSuchDevice,      // nothing answers to that name
    kPermissionDenied,  // the device exists, this user may not open it
    kBusy,              // another process, or another client of the server, has the port
    kNotASerialDevice,  // it exists but is no tty
    kSettingsRefused,   // the driver or the server would not take the line settings
    kConnectionRefused,
    kNameNotResolved,
    kNoRfc2217Answer,  // a TCP connection, but no COM-PORT-OPTION agreement
    kLineLost,         // the line went away in the middle: hang-up, adapter unplugged, server closed
    kTlsRefused,       // TLS could not be agreed: a certificate not trusted, or TLS on one side only
    kOther,
};

struct PortFailure {
    PortFailureKind kind = PortFailureKind::kOther;
    std::string device;     // what was opened: /dev/ttyUSB0, rfc2217://HOST:PORT
    int error_number = 0;   // errno where the system gave one, else 0
    std::string reason;     // the system's or the server's words: "No such file or directory"
    std::vector<PortHolder> holders;  // for kBusy, where /proc shows them
    std::string hint;       // what to do about it; empty when nothing useful can be said
    std::vector<std::string> notes;  // what the device noticed before (answers a server left out)
};

// Replaces the record (thread-safe).
void RecordPortFailure(PortFailure failure);
// Returns the record and clears it; nothing when no port failed since.
std::optional<PortFailure> TakePortFailure();
void ClearPortFailure();

// A stable name for machine-readable output: "no-such-device",
// "permission-denied", "busy", "not-a-serial-device", "settings-refused",
// "connection-refused", "name-not-resolved", "no-rfc2217-answer",
// "line-lost", "tls-refused", "other".
const char* PortFailureKindName(PortFailureKind kind);

// One line: "DEVICE: REASON" and, for a port that is held, "; held by PID 123 (minicom)".
std::string DescribePortFailure(const PortFailure& failure);

// A time-out as a reason tells it: "5 s", "0.5 s".
std::string SecondsText(Micros us);

// The record for a failed open(2) of a local device with errno `error`:
// the kind, the system's text and a hint (the owning group for EACCES, the
// holders for EBUSY).
PortFailure TtyOpenFailure(const std::string& path, int error);

}  // namespace platform
