// A scripted serial line on the virtual clock, reachable as "fake:<name>".
//
// Bytes arrive at scripted times; writes are taken at a scripted pace up to a
// scripted capacity; every device call is logged with the virtual time it
// happened at. Faults are switched on per line.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial/serial_device.h"

namespace fake {

using platform::Micros;

constexpr Micros Ms(std::int64_t ms) { return ms * platform::kMicrosPerMilli; }

struct Event {
    Micros at;
    std::string what;  // "SetLine 57600 8N1 -", "SetDtr 1", "Break 0", "Purge rx tx", "Closed"
    bool operator==(const Event&) const = default;
};

struct Line {
    explicit Line(platform::VirtualClock& c) : clock(c) {}
    platform::VirtualClock& clock;

    // Receive side: bytes that arrive at a virtual time (in order).
    struct Arrival {
        Micros at;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Arrival> arrivals;
    void Arrive(Micros at, std::vector<std::uint8_t> bytes) { arrivals.push_back({at, std::move(bytes)}); }

    // Transmit side: bytes written, how long each takes, and how many the
    // line takes in all before it stalls.
    std::vector<std::uint8_t> written;
    Micros byte_time = 0;
    std::size_t write_capacity = std::numeric_limits<std::size_t>::max();

    // Line settings as the device holds them.
    platform::LineSettings line{38400, 8, platform::Parity::kNone, platform::StopBits::kOne, false, false};

    // Faults.
    bool refuse_set_line = false;  // SetLine returns false, nothing changes
    bool rate_slips = false;       // SetLine says yes but the rate stays as it was
    bool fail_get_line = false;
    bool refuse_break = false;
    bool read_error = false;  // ReadSome: the line is gone
    bool write_error = false;

    std::vector<Event> events;
    int opened = 0;
    int closed = 0;

    // Internal to the device.
    std::size_t next_arrival = 0;
    std::deque<std::uint8_t> rx;
    void Log(std::string what) { events.push_back({clock.Now(), std::move(what)}); }
};

// Makes `line` reachable as "fake:<name>" (replacing an earlier one).
void Install(const std::string& name, std::shared_ptr<Line> line);
// Forgets every installed line.
void UninstallAll();

// "SetLine 57600 8N1 -" ("-" no flow control, "rts" or "xon").
std::string Describe(const platform::LineSettings& s);

}  // namespace fake
