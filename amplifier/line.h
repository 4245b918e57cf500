// The serial line between the host and the amplifier's CPUs: byte times at a
// bit rate, one transmitter's queue of bytes, and the garbage a receiver takes
// from a byte sent at another rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/clock.h"

namespace amplifier {

using platform::Micros;

// One byte on the line: start bit, 8 data bits, stop bit.
constexpr int kBitsPerByte = 10;
// The end of byte `index` (0-based) of a burst of back-to-back bytes that
// starts at `start`, rounded up to the microsecond without drift along the
// burst.
Micros ByteEnd(Micros start, std::uint64_t index, std::uint32_t rate);
// The duration of one byte at `rate`, rounded up: 9600 -> 1042, 19200 -> 521,
// 38400 -> 261, 57600 -> 174.
inline Micros ByteTime(std::uint32_t rate) { return ByteEnd(0, 0, rate); }

// A deterministic stream of numbers from a seed (flash contents made from the
// seed, garbage on the line).
std::uint64_t SplitMix(std::uint64_t x);

struct TxByte {
    Micros start;
    Micros end;  // the end of its stop bit: when the receiver has it
    std::uint8_t byte;
    std::uint32_t rate;
    bool frame_ok;  // 8 data bits, no parity, one stop bit
};

// One serial transmitter: bytes go out back to back, each 10 bit times long,
// from the moment they are ready.
class Transmitter {
public:
    // Queues `byte`, ready to go at `ready`; returns when it will have left.
    Micros Queue(Micros ready, std::uint8_t byte, std::uint32_t rate, bool frame_ok = true);
    // How many of `n` bytes ready at `ready` would be out by `deadline`.
    std::size_t Preview(Micros ready, std::uint32_t rate, std::size_t n, Micros deadline) const;
    // The line goes idle at `t`: a byte still on the way is cut off.
    void CutAt(Micros t);
    // Drops the bytes that have not started by `t`.
    void DropNotStarted(Micros t);

    Micros TailEnd(Micros now) const { return has_tail_ ? std::max(tail_end_, now) : now; }
    bool Empty() const { return q_.empty(); }
    const TxByte& Front() const { return q_.front(); }
    void Pop() { q_.pop_front(); }
    std::size_t Size() const { return q_.size(); }

private:
    std::deque<TxByte> q_;
    bool has_tail_ = false;
    Micros tail_end_ = 0;
    Micros burst_start_ = 0;
    std::uint64_t burst_index_ = 0;
    std::uint32_t burst_rate_ = 0;
};

// What a receiver set to another rate (or frame) takes instead of the byte
// sent: never the byte itself, the same bytes for the same seed.
class Garbler {
public:
    explicit Garbler(std::uint64_t seed) : seed_(seed) {}
    std::uint8_t operator()(std::uint8_t sent);

private:
    std::uint64_t seed_;
    std::uint64_t count_ = 0;
};

}  // namespace amplifier
