// The probe's exchange on the line: opens the port as a write does (8N1, no
// flow control, DTR and RTS on), drops what was waiting, and sends single
// 0x00 bytes, which the running firmware answers with a 0x00 at the rate it
// received them at. Never a break, an erase or a command. What it sent and
// what came back is returned for the caller to print.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial/line_observer.h"
#include "platform/serial/port_failure.h"
#include "platform/serial/serial_device.h"

namespace cli {

inline constexpr std::uint8_t kProbeByte = 0x00;  // answered with 0x00 at the rate it came at

struct ProbeRequest {
    std::string port;  // as the write opens it: "COM1".."COM4"
    std::string device;  // what the port stands for, as the line's observer names it
    int rate = 0;        // only this rate; 0 for every rate of kRates in turn
    // Sees the line while the probe has it open; may be null.
    std::shared_ptr<platform::LineObserver> observer;
};

// What one rate got.
struct ProbeRate {
    int rate = 0;
    bool refused = false;  // the port would not take the rate; nothing was sent at it
    int sent = 0;
    std::vector<platform::Micros> round_trips;  // of the 0x00 answers
    std::vector<std::uint8_t> others;           // bytes other than 0x00 that came back

    bool Answered() const { return !round_trips.empty(); }
    platform::Micros MeanRoundTrip() const;  // of an answered rate
};

struct ProbeResult {
    enum class Outcome {
        kAnswered,         // a rate was answered: the last of `rates`
        kNoAnswer,         // every rate tried went unanswered
        kLost,             // a read or a write failed: the device or the connection went away
        kNotOpened,        // the port did not open: `failure`, else `open_error`
        kSettingsRefused,  // the port refused `refused_settings` right after opening
    };
    Outcome outcome = Outcome::kNoAnswer;
    std::optional<platform::PortFailure> failure;  // the port's reason, when it gave one
    std::uint32_t open_error = 0;                  // the system's code when it did not
    platform::LineSettings refused_settings;
    int stray = 0;  // bytes waiting on the line when it opened (dropped)
    int sent = 0;   // 0x00 bytes sent at all rates
    std::vector<ProbeRate> rates;  // in the order tried, refused ones too
};

// Told as the exchange goes, so that a caller can show each step at once.
class ProbeListener {
public:
    virtual ~ProbeListener() = default;
    // The port is open and set; the bytes follow.
    virtual void LineReady() {}
    // One rate is done (refused, answered or not).
    virtual void RateDone(const ProbeRate& /*rate*/) {}
};

// Runs the exchange on `request.port`; blocks for at most the settling time
// plus, per rate, the answer wait for each byte sent. `listener` may be null.
ProbeResult RunProbe(const ProbeRequest& request, ProbeListener* listener);

}  // namespace cli
