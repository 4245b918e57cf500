/*
 * Gives byte end times for back-to-back bytes at a bit rate, keeps one transmitter's queue, and
 * makes garbage bytes. Queue joins a byte to the current burst when it is ready by the tail's end
 * at the same rate. Its end then comes from the burst's start and index, not from the last rounded
 * end, so rounding never adds up. CutAt and DropNotStarted clear burst_rate_, so a later Queue at
 * a nonzero rate starts a new burst.
 */
#include "amplifier/line.h"

#include <algorithm>

namespace amplifier {

Micros ByteEnd(Micros start, std::uint64_t index, std::uint32_t rate) {
    // A zero rate counts as 1, so the division never divides by zero.
    if (rate == 0) rate = 1;
    // Example: index 0 at 9600 gives 10 000 000 / 9600, rounded up to 1042.
    const std::uint64_t numerator = (index + 1) * kBitsPerByte * 1'000'000ull;
    return start + static_cast<Micros>((numerator + rate - 1) / rate);
}

std::uint64_t SplitMix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

Micros Transmitter::Queue(Micros ready, std::uint8_t byte, std::uint32_t rate, bool frame_ok) {
    Micros start;
    Micros end;
    if (has_tail_ && ready <= tail_end_ && rate == burst_rate_) {
        ++burst_index_;
        start = tail_end_;
        end = ByteEnd(burst_start_, burst_index_, rate);
    } else {
        start = has_tail_ ? std::max(ready, tail_end_) : ready;
        burst_start_ = start;
        burst_index_ = 0;
        burst_rate_ = rate;
        end = ByteEnd(start, 0, rate);
    }
    has_tail_ = true;
    tail_end_ = end;
    q_.push_back({start, end, byte, rate, frame_ok});
    return end;
}

std::size_t Transmitter::Preview(Micros ready, std::uint32_t rate, std::size_t n, Micros deadline) const {
    Transmitter copy;
    copy.has_tail_ = has_tail_;
    copy.tail_end_ = tail_end_;
    copy.burst_start_ = burst_start_;
    copy.burst_index_ = burst_index_;
    copy.burst_rate_ = burst_rate_;
    std::size_t count = 0;
    while (count < n && copy.Queue(ready, 0, rate) <= deadline) ++count;
    return count;
}

void Transmitter::CutAt(Micros t) {
    while (!q_.empty() && q_.back().end > t) q_.pop_back();
    if (tail_end_ > t) tail_end_ = t;
    burst_rate_ = 0;
}

void Transmitter::DropNotStarted(Micros t) {
    while (!q_.empty() && q_.back().start >= t) q_.pop_back();
    tail_end_ = q_.empty() ? std::min(tail_end_, t) : q_.back().end;
    burst_rate_ = 0;
}

std::uint8_t Garbler::operator()(std::uint8_t b) {
    const std::uint64_t x = SplitMix(seed_ ^ (++count_ * 0xD1B54A32D192ED03ull));
    std::uint8_t g = static_cast<std::uint8_t>(x);
    // An XOR with a value whose low bit is forced to 1 is never zero, so the result always differs
    // from the byte sent.
    if (g == b) g = static_cast<std::uint8_t>(b ^ (static_cast<std::uint8_t>(x >> 8) | 1));
    return g;
}

}  // namespace amplifier
