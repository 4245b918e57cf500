// A far end that a test scripts byte by byte, for replies the simulated
// amplifier never gives (a name reply with another fifth byte, noise before
// an erase answer, a message that starts just before a read gives up, a
// receiver that answers with the plain sum).
//
// It sits behind the port name "script:" on the virtual clock. `on_write` sees
// every write once its bytes have left and may schedule bytes to arrive with
// Send(delay, bytes): the first `delay` from now, the rest one byte time apart.
// A read that finds nothing moves the virtual clock to the next scheduled byte
// or its deadline.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial/serial_device.h"

namespace ampflash::test {

class ScriptedLine {
public:
    using Bytes = std::vector<std::uint8_t>;

    ScriptedLine() {
        current() = this;
        platform::RegisterSerialScheme("script", &Open);
    }
    ~ScriptedLine() {
        platform::RegisterSerialScheme("script", nullptr);
        current() = nullptr;
    }
    ScriptedLine(const ScriptedLine&) = delete;
    ScriptedLine& operator=(const ScriptedLine&) = delete;

    // Bytes to arrive at the host: the first `delay` from now, then back to back.
    void Send(platform::Micros delay, const Bytes& bytes) {
        platform::Micros t = Now() + delay;
        for (std::uint8_t b : bytes) {
            pending_.push_back({t, b});
            t += ByteTime();
        }
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const Arrival& a, const Arrival& b) { return a.time < b.time; });
    }

    std::function<void(const Bytes& written)> on_write;
    Bytes written;  // every byte the host wrote, in order
    int opens = 0;
    std::uint32_t rate = 9600;

private:
    struct Arrival {
        platform::Micros time;
        std::uint8_t byte;
    };

    static ScriptedLine*& current() {
        static ScriptedLine* line = nullptr;
        return line;
    }
    static platform::Micros Now() { return platform::clock().Now(); }
    platform::Micros ByteTime() const { return (10'000'000 + rate - 1) / rate; }

    static void WaitUntil(platform::Micros t) {
        if (auto* v = dynamic_cast<platform::VirtualClock*>(&platform::clock())) v->AdvanceTo(t);
    }

    class Device final : public platform::SerialDevice {
    public:
        explicit Device(ScriptedLine& line) : line_(line) {}
        bool SetLine(const platform::LineSettings& s) override {
            line_.rate = s.baud_rate;
            settings_ = s;
            return true;
        }
        bool GetLine(platform::LineSettings* s) override {
            *s = settings_;
            return true;
        }
        bool SetDtr(bool) override { return true; }
        bool SetRts(bool) override { return true; }
        bool SetBreak(bool) override { return true; }
        bool Purge(bool rx, bool) override {
            if (rx) {
                auto& p = line_.pending_;
                while (!p.empty() && p.front().time <= Now()) p.pop_front();
            }
            return true;
        }
        int ReadSome(std::uint8_t* buf, std::size_t n, platform::Micros deadline) override {
            auto& p = line_.pending_;
            for (;;) {
                std::size_t got = 0;
                while (got < n && !p.empty() && p.front().time <= Now()) {
                    buf[got++] = p.front().byte;
                    p.pop_front();
                }
                if (got) return static_cast<int>(got);
                if (Now() >= deadline) return 0;
                WaitUntil(p.empty() ? deadline : std::min(p.front().time, deadline));
            }
        }
        int WriteSome(const std::uint8_t* buf, std::size_t n, platform::Micros) override {
            WaitUntil(Now() + static_cast<platform::Micros>(n) * line_.ByteTime());
            Bytes b(buf, buf + n);
            line_.written.insert(line_.written.end(), b.begin(), b.end());
            if (line_.on_write) line_.on_write(b);
            return static_cast<int>(n);
        }

    private:
        ScriptedLine& line_;
        platform::LineSettings settings_;
    };

    static std::unique_ptr<platform::SerialDevice> Open(const std::string&, std::uint32_t* error) {
        if (!current()) {
            if (error) *error = 2;  // ERROR_FILE_NOT_FOUND
            return nullptr;
        }
        ++current()->opens;
        return std::make_unique<Device>(*current());
    }

    std::deque<Arrival> pending_;
};

}  // namespace ampflash::test
