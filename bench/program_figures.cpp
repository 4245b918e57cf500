#include "bench/program_figures.h"

#include <time.h>

#include <algorithm>
#include <vector>

#include "protocol/write_programs.h"

namespace bench {

namespace {

using amplifier::Amplifier;
using amplifier::ByteTime;
using amplifier::kBlockSize;
using amplifier::kNever;
using amplifier::Target;

using Bytes = std::vector<std::uint8_t>;

constexpr Micros kMs = 1000;
constexpr std::uint32_t kBootMaxRate = 19200;
constexpr std::uint8_t kBitRateValue57600 = 0x0A;
constexpr Micros kReplyWait = 500 * kMs;
constexpr Micros kEraseWait = 30'000 * kMs;

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// The host end of the line, on the amplifier's own timeline.
class Host {
public:
    explicit Host(Amplifier& amp) : amp_(amp) {}

    Micros now() const { return now_; }
    void Rate(std::uint32_t rate) {
        platform::LineSettings s;
        s.baud_rate = rate;
        amp_.SetHostLine(now_, s);
    }
    void Break(bool on, Micros hold) {
        amp_.SetBreak(now_, on);
        now_ += hold;
        amp_.AdvanceTo(now_);
    }
    // Sends `b`; returns when its last byte has reached the amplifier.
    Micros Send(const Bytes& b) {
        now_ = amp_.HostSend(now_, b.data(), b.size());
        return now_;
    }
    // Up to `n` bytes, waiting at most `timeout` for them.
    Bytes Read(std::size_t n, Micros timeout) {
        Bytes got(n);
        std::size_t have = 0;
        const Micros deadline = now_ + timeout;
        for (;;) {
            amp_.AdvanceTo(now_);
            have += amp_.TakeHostBytes(got.data() + have, n - have);
            if (have == n) break;
            const Micros next = amp_.NextEventTime();
            if (next > deadline) {
                now_ = deadline;
                break;
            }
            now_ = std::max(now_, next);
        }
        got.resize(have);
        return got;
    }
    bool Exchange(const Bytes& out, const Bytes& expect, Micros timeout) {
        Send(out);
        return Read(expect.size(), timeout) == expect;
    }

private:
    Amplifier& amp_;
    Micros now_ = 0;
};

Bytes ImageFor(std::uint32_t rate) {
    if (rate > kBootMaxRate) {
        Bytes b(HighRateWriteProgram, HighRateWriteProgram + kHighRateWriteProgramSize);
        if (rate == 57600) b[kBitRateByteOffset] = kBitRateValue57600;
        return b;
    }
    return Bytes(LowRateWriteProgram, LowRateWriteProgram + kLowRateWriteProgramSize);
}

// The boot-mode part of the DISPLAY sequence, as the tool runs it.
bool BootAndUpload(Host& h, std::uint32_t rate) {
    const std::uint32_t boot = std::min(rate, kBootMaxRate);
    h.Rate(boot);
    h.Break(true, 250 * kMs);
    h.Break(false, 250 * kMs);
    h.Break(true, 1000 * kMs);
    h.Break(false, 600 * kMs);
    if (!h.Exchange({0x00}, {0x00}, kReplyWait) || !h.Exchange({0x55}, {0xAA}, kEraseWait)) return false;
    const Bytes image = ImageFor(rate);
    const Bytes size = {static_cast<std::uint8_t>(image.size() >> 8), static_cast<std::uint8_t>(image.size())};
    if (!h.Exchange(size, size, kReplyWait)) return false;
    const std::size_t block = image.size() / 10;
    for (std::size_t at = 0; at < image.size(); at += block) {
        const Bytes part(image.begin() + static_cast<std::ptrdiff_t>(at),
                         image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), at + block)));
        if (!h.Exchange(part, part, kReplyWait)) return false;
    }
    if (h.Read(1, kReplyWait) != Bytes{0xAA}) return false;
    h.Rate(rate);
    return true;
}

}  // namespace

ProgramFigures MeasureWriteProgram(std::uint32_t rate, std::size_t blocks, Config config) {
    ProgramFigures f;
    f.rate = rate;
    config.transcript_limit = 0;
    Amplifier amp(std::move(config), 0);
    Host h(amp);
    if (!BootAndUpload(h, rate)) return f;

    const Micros byte_time = ByteTime(rate);
    const double cpu_before = ThreadCpuSeconds();
    const Micros start = h.now();
    Micros total = 0;
    f.replies_ok = true;
    f.reply_min = kNever;
    for (std::size_t k = 0; k < blocks; ++k) {
        Bytes block(kBlockSize);
        unsigned sum = 0;
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            block[i] = static_cast<std::uint8_t>(k * 37 + i * 11 + (k >> 8));
            sum += block[i];
        }
        const Micros last_in = h.Send(block);
        const Bytes reply = h.Read(1, kReplyWait);
        if (reply.size() != 1 || static_cast<std::uint8_t>(reply[0] + sum) != 0) {
            f.replies_ok = false;
            break;
        }
        const Micros delay = h.now() - byte_time - last_in;
        f.reply_min = std::min(f.reply_min, delay);
        f.reply_max = std::max(f.reply_max, delay);
        total += delay;
        ++f.blocks;
    }
    f.host_cpu_seconds = ThreadCpuSeconds() - cpu_before;
    f.emulated_seconds = static_cast<double>(h.now() - start) / 1e6;
    f.busy_seconds = static_cast<double>(amp.ProgramBusyTime(Target::kDisplay)) / 1e6;
    if (f.blocks) f.reply_mean = static_cast<double>(total) / static_cast<double>(f.blocks);
    if (!f.blocks) f.reply_min = 0;
    return f;
}

}  // namespace bench
