/*
 * A scripted serial device is reached through the "fake" scheme. Install registers the opener and
 * stores a shared Line under a name, and Open wraps that Line in a Device. Reads move the virtual
 * clock to the next scripted arrival or to the deadline. Writes take bytes as capacity and the
 * per-byte time allow, and advance the clock by the time they spend. Setting, modem-line, break
 * and purge calls are logged on the Line, where fault flags make them fail.
 */
#include "fake_line.h"

#include <algorithm>
#include <map>

#include "platform/win32/windows.h"

namespace fake {
namespace {

// A function-local static lets the registry outlive each test until UninstallAll clears it.
std::map<std::string, std::shared_ptr<Line>>& lines() {
    static std::map<std::string, std::shared_ptr<Line>> m;
    return m;
}

// A deadline of the Micros maximum means no time-out.
constexpr Micros kForever = std::numeric_limits<Micros>::max();

class Device final : public platform::SerialDevice {
public:
    // The opened and closed counters let tests check that every handle gets closed.
    explicit Device(std::shared_ptr<Line> line) : l_(std::move(line)) { ++l_->opened; }
    ~Device() override {
        ++l_->closed;
        l_->Log("Closed");
    }

    bool SetLine(const platform::LineSettings& s) override {
        // The call is logged before the refusal check, so refused attempts still appear in the
        // events.
        l_->Log("SetLine " + Describe(s));
        if (l_->refuse_set_line) return false;
        std::uint32_t old_rate = l_->line.baud_rate;
        l_->line = s;
        // With rate_slips, every field takes the new value except the baud rate.
        if (l_->rate_slips) l_->line.baud_rate = old_rate;
        return true;
    }
    bool GetLine(platform::LineSettings* s) override {
        if (l_->fail_get_line) return false;
        *s = l_->line;
        return true;
    }
    bool SetDtr(bool on) override {
        l_->Log(on ? "SetDtr 1" : "SetDtr 0");
        return true;
    }
    bool SetRts(bool on) override {
        l_->Log(on ? "SetRts 1" : "SetRts 0");
        return true;
    }
    bool SetBreak(bool on) override {
        l_->Log(on ? "Break 1" : "Break 0");
        return !l_->refuse_break;
    }
    bool Purge(bool rx, bool tx) override {
        l_->Log(std::string("Purge") + (rx ? " rx" : "") + (tx ? " tx" : ""));
        if (rx) {
            // Arrivals due by now are delivered first so the purge discards them too, instead of
            // their appearing later.
            Deliver();
            l_->rx.clear();
        }
        return true;
    }

    // Queued bytes are returned at once. On an empty queue the clock jumps to the next arrival if
    // it lands by the deadline; otherwise it jumps to the deadline and 0 is returned. The caller
    // loops for more, since only one arrival is waited for per call.
    int ReadSome(std::uint8_t* buf, std::size_t n, Micros deadline) override {
        if (l_->read_error) return -1;
        Deliver();
        if (l_->rx.empty()) {
            bool more = l_->next_arrival < l_->arrivals.size();
            // An arrival exactly at the deadline still counts, as in the "gap of exactly the
            // interval" case.
            if (more && l_->arrivals[l_->next_arrival].at <= deadline) {
                l_->clock.AdvanceTo(l_->arrivals[l_->next_arrival].at);
                Deliver();
            } else if (deadline == kForever) {
                return -1;  // nothing will ever come: the script has ended
            } else {
                l_->clock.AdvanceTo(deadline);
                return 0;
            }
        }
        // Bytes beyond n stay queued for the next call.
        std::size_t take = std::min(n, l_->rx.size());
        for (std::size_t i = 0; i < take; ++i) {
            buf[i] = l_->rx.front();
            l_->rx.pop_front();
        }
        return static_cast<int>(take);
    }

    // Example: byte_time 50 ms, now 0, deadline 250 gives fits = 5, so 5 bytes are taken and the
    // clock moves to 250. With capacity 3 and byte_time 0, 3 bytes are taken at once, then the
    // clock waits to the deadline.
    int WriteSome(const std::uint8_t* buf, std::size_t n, Micros deadline) override {
        if (l_->write_error) return -1;
        // The min keeps `room` at 0 rather than wrapping once written reaches capacity.
        std::size_t room = l_->write_capacity - std::min(l_->write_capacity, l_->written.size());
        std::size_t take = std::min(n, room);
        Micros now = l_->clock.Now();
        if (l_->byte_time > 0 && deadline != kForever) {
            // A deadline already past yields 0 bytes rather than a negative count.
            auto fits = static_cast<std::size_t>(std::max<Micros>(0, deadline - now) / l_->byte_time);
            take = std::min(take, fits);
        }
        l_->written.insert(l_->written.end(), buf, buf + take);
        l_->clock.AdvanceTo(now + static_cast<Micros>(take) * l_->byte_time);
        if (take < n) {
            if (deadline == kForever) return -1;  // a stalled line with no time-out
            l_->clock.AdvanceTo(deadline);
        }
        return static_cast<int>(take);
    }

private:
    // Moves the bytes that have arrived by now into the receive queue.
    void Deliver() {
        // Arrivals are consumed in vector order, so they must be scripted in time order. One due
        // exactly now is delivered.
        while (l_->next_arrival < l_->arrivals.size() && l_->arrivals[l_->next_arrival].at <= l_->clock.Now()) {
            auto& a = l_->arrivals[l_->next_arrival++];
            l_->rx.insert(l_->rx.end(), a.bytes.begin(), a.bytes.end());
        }
    }

    std::shared_ptr<Line> l_;
};

// An unknown name sets *error and yields null; error is only written on failure.
std::unique_ptr<platform::SerialDevice> Open(const std::string& target, std::uint32_t* error) {
    auto it = lines().find(target);
    if (it == lines().end()) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    return std::make_unique<Device>(it->second);
}

}  // namespace

void Install(const std::string& name, std::shared_ptr<Line> line) {
    // The "fake" opener is registered on every Install, then the named line is added or replaced.
    platform::RegisterSerialScheme("fake", &Open);
    lines()[name] = std::move(line);
}

void UninstallAll() { lines().clear(); }

// The enums index the arrays directly, so {57600, 8, kNone, kOne, no flow control} gives "57600
// 8N1 -". rts_cts takes precedence over xon_xoff.
std::string Describe(const platform::LineSettings& s) {
    const char parity[] = {'N', 'O', 'E', 'M', 'S'};
    const char* stop[] = {"1", "1.5", "2"};
    return std::to_string(s.baud_rate) + " " + std::to_string(s.data_bits) +
           parity[static_cast<int>(s.parity)] + stop[static_cast<int>(s.stop_bits)] + " " +
           (s.rts_cts ? "rts" : s.xon_xoff ? "xon" : "-");
}

}  // namespace fake
