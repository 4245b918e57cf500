// The host end of an in-process line to a simulated amplifier, on the virtual
// clock, with the tool's exchanges as small helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "amplifier/amplifier.h"
#include "amplifier/sim_device.h"
#include "platform/clock.h"
#include "protocol/write_programs.h"

namespace amptest {

using amplifier::Micros;
using Bytes = std::vector<std::uint8_t>;

constexpr Micros kMs = 1000;
constexpr Micros kSecond = 1'000'000;

inline Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The image the tool uploads for a selected rate: the high-rate program with
// its bit-rate value for 57600 and 38400, the low-rate one as stored below.
inline Bytes WriteProgramFor(std::uint32_t rate) {
    if (rate > 19200) {
        Bytes b(HighRateWriteProgram, HighRateWriteProgram + kHighRateWriteProgramSize);
        b[kBitRateByteOffset] = rate == 57600 ? 0x0A : 0x0F;
        return b;
    }
    return Bytes(LowRateWriteProgram, LowRateWriteProgram + kLowRateWriteProgramSize);
}

inline std::uint8_t NegatedSum(const Bytes& block) {
    unsigned sum = 0;
    for (std::uint8_t b : block) sum += b;
    return static_cast<std::uint8_t>(-sum);
}

// A section of `n` bytes that is different in every block.
inline Bytes Section(std::size_t n, std::uint8_t salt = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + salt);
    return b;
}

class Line {
public:
    Line(platform::VirtualClock& clock, amplifier::Config config = {})
        : clock_(clock), amp(std::make_shared<amplifier::Amplifier>(std::move(config), clock.Now())) {
        dev = amplifier::OpenSimDevice(amp);
    }

    platform::VirtualClock& clock() { return clock_; }
    Micros Now() const { return clock_.Now(); }

    void Rate(std::uint32_t rate) {
        platform::LineSettings s;
        s.baud_rate = rate;
        ASSERT_TRUE(dev->SetLine(s));
    }

    // Opens the port again at `rate`, as the tool does: settings, purge, and
    // a 10-byte read of up to 250 ms whose bytes are thrown away.
    void Reopen(std::uint32_t rate) {
        Rate(rate);
        dev->Purge(true, true);
        Read(10, 250 * kMs);
    }

    // Sends and returns once the bytes have left.
    void Send(const Bytes& b) {
        ASSERT_EQ(dev->WriteSome(b.data(), b.size(), Now() + 10 * kSecond), static_cast<int>(b.size()));
    }

    // Reads up to `n` bytes; gives up `timeout` after the call, or 200 ms
    // after a byte with nothing more, as the tool's reads do.
    Bytes Read(std::size_t n, Micros timeout = 300 * kMs) {
        Bytes got;
        Micros deadline = Now() + timeout;
        while (got.size() < n) {
            std::uint8_t buf[256];
            const int r = dev->ReadSome(buf, std::min(n - got.size(), sizeof buf), deadline);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
            deadline = std::min(Now() + 200 * kMs, deadline);
        }
        return got;
    }

    Bytes Exchange(const Bytes& b, std::size_t n, Micros timeout = 300 * kMs) {
        Send(b);
        return Read(n, timeout);
    }

    // Break 250 ms, idle 250 ms, break 1000 ms, idle 600 ms, then both queues emptied.
    void BreakSequence() {
        dev->SetBreak(true);
        clock_.Advance(250 * kMs);
        dev->SetBreak(false);
        clock_.Advance(250 * kMs);
        dev->SetBreak(true);
        clock_.Advance(1000 * kMs);
        dev->SetBreak(false);
        clock_.Advance(600 * kMs);
        dev->Purge(true, true);
    }

    // The boot-mode part of a DISPLAY or CONTROL sequence up to the running
    // write program: adjustment at `boot`, erase, upload of `image`.
    void BootAndLoad(std::uint32_t boot, const Bytes& image, bool with_break) {
        Reopen(boot);
        if (with_break) BreakSequence();
        ASSERT_EQ(Exchange(B({0x00}), 1), B({0x00}));
        ASSERT_EQ(Exchange(B({0x55}), 1, 5 * kSecond), B({0xAA}));
        Upload(image);
    }

    void Upload(const Bytes& image) {
        const Bytes size = B({static_cast<int>(image.size() >> 8), static_cast<int>(image.size() & 0xFF)});
        ASSERT_EQ(Exchange(size, 2), size);
        const std::size_t block = image.size() / 10;
        for (std::size_t at = 0; at < image.size(); at += block) {
            const Bytes part(image.begin() + at, image.begin() + std::min(image.size(), at + block));
            ASSERT_EQ(Exchange(part, part.size(), 600 * kMs), part) << "block at " << at;
        }
        ASSERT_EQ(Read(1), B({0xAA}));
    }

    // The section in 32-byte blocks padded with 0xFF and closed with an
    // all-0xFF block; returns the replies as received.
    Bytes SendSection(const Bytes& data) {
        Bytes replies;
        for (std::size_t at = 0; at <= data.size(); at += 32) {
            Bytes block(32, 0xFF);
            for (std::size_t i = 0; i < 32 && at + i < data.size(); ++i) block[i] = data[at + i];
            const Bytes r = Exchange(block, 1);
            if (r.size() != 1) break;
            replies.push_back(r[0]);
        }
        return replies;
    }

    static Bytes ExpectedReplies(const Bytes& data) {
        Bytes replies;
        for (std::size_t at = 0; at <= data.size(); at += 32) {
            Bytes block(32, 0xFF);
            for (std::size_t i = 0; i < 32 && at + i < data.size(); ++i) block[i] = data[at + i];
            replies.push_back(NegatedSum(block));
        }
        return replies;
    }

    platform::VirtualClock& clock_;
    std::shared_ptr<amplifier::Amplifier> amp;
    std::unique_ptr<platform::SerialDevice> dev;
};

inline Bytes FlashPrefix(const amplifier::Amplifier& amp, amplifier::Target t, std::size_t n) {
    auto f = amp.Flash(t);
    return Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace amptest
