/*
 * Models the serial channel's registers on a state clock: reads and writes at a given state update
 * the rate, the status flags and the transmit path, `Update` moves a waiting byte into the free
 * shift register, and `Receive` delivers frames. Each byte sent is logged in `sent_` with its
 * start state, rate and whether the format was 8N1.
 */
#include "amplifier/serial_channel.h"

#include <cmath>

#include "amplifier/line.h"

namespace amplifier {

namespace {

constexpr std::uint32_t kStandardRates[] = {300,   600,   1200,  2400,  4800,   9600,   14400,
                                            19200, 28800, 38400, 57600, 115200, 230400};
constexpr double kRateTolerance = 0.035;
constexpr std::uint8_t kClockSelect = 0x03;  // SMR bits 1-0

}  // namespace

std::uint32_t RateForBitRateRegister(std::uint8_t n, std::uint8_t cks) {
    // The 4^CKS factor comes from shifting 1 by 2*CKS; with CKS 0 and N 63, 19660800 / (32 * 1 *
    // 64) = 9600 exactly.
    const double exact = static_cast<double>(kCpuClockHz) / (32.0 * (1u << (2 * (cks & kClockSelect))) * (n + 1));
    // N 10 gives about 55855, within 2016 (3.5 % of 57600) of 57600, so 57600 is reported.
    for (std::uint32_t r : kStandardRates)
        if (std::fabs(exact - r) <= r * kRateTolerance) return r;
    return static_cast<std::uint32_t>(std::lround(exact));
}

std::uint8_t BitRateRegisterFor(std::uint32_t rate) {
    if (rate == 0) return 0xFF;
    // For 9600: 19660800 / (32 * 9600) = 64, so N is 63. Rates too high for N 0 clamp to 0, rates
    // too low for N 255 clamp to 0xFF.
    const long n = std::lround(static_cast<double>(kCpuClockHz) / (32.0 * rate)) - 1;
    return static_cast<std::uint8_t>(n < 0 ? 0 : n > 0xFF ? 0xFF : n);
}

SerialChannel::SerialChannel(std::uint32_t boot_rate) : rate_(boot_rate), brr_(BitRateRegisterFor(boot_rate)) {}

std::uint8_t SerialChannel::Status(States now) const {
    const bool te = scr_ & kTe;
    std::uint8_t s = flags_;
    // TDRE is derived rather than stored: it is 1 while the transmitter is off or TDR is empty.
    if (!te || !tdr_full_) s |= kTdre;
    if (!te || (!tdr_full_ && now >= tsr_end_)) s |= kTend;
    return s;
}

std::uint8_t SerialChannel::Read(std::uint32_t address, States now) {
    switch (address) {
        case kSmr: return smr_;
        case kBrr: return brr_;
        case kScr: return scr_;
        case kTdr: return tdr_;
        case kSsr: {
            const std::uint8_t s = Status(now);
            // TEND is not recorded, so writing 0 to it clears nothing.
            read_ones_ |= s & (kTdre | kRdrf | kErrors);
            return s;
        }
        case kRdr: return rdr_;
        default: return 0;
    }
}

void SerialChannel::Write(std::uint32_t address, std::uint8_t v, States now) {
    switch (address) {
        case kSmr:
        case kBrr:
            (address == kSmr ? smr_ : brr_) = v;
            // Either register changes the rate, so it is recomputed from both.
            rate_ = RateForBitRateRegister(brr_, smr_ & kClockSelect);
            return;
        case kScr:
            scr_ = v;
            // Turning the transmitter off drops a byte waiting in TDR.
            if (!(scr_ & kTe)) tdr_full_ = false;
            return;
        case kTdr: tdr_ = v; return;
        case kSsr: {
            // Writing 0 clears a flag that was read as 1; TDRE cleared hands
            // TDR to the transmitter.
            const std::uint8_t cleared = static_cast<std::uint8_t>(read_ones_ & ~v);
            read_ones_ &= static_cast<std::uint8_t>(~cleared);
            flags_ &= static_cast<std::uint8_t>(~(cleared & (kRdrf | kErrors)));
            if ((cleared & kTdre) && (scr_ & kTe) && !tdr_full_) {
                tdr_full_ = true;
                // With the shift register still busy, the byte waits for `Update`.
                if (!stopped_ && now >= tsr_end_) StartSending(now);
            }
            return;
        }
        default: return;
    }
}

void SerialChannel::StartSending(States at) {
    sent_.push_back({at, tdr_, rate_, frame_ok()});
    tsr_end_ = at + StatesOf(ByteTime(rate_));
    tdr_full_ = false;
}

// A byte that waited for the shift register goes the moment it is free.
void SerialChannel::Update(States now) {
    // Starting at `tsr_end_` rather than `now` keeps bytes back to back even when `Update` is
    // called late.
    if (tdr_full_ && !stopped_ && now >= tsr_end_) StartSending(tsr_end_);
}

SerialChannel::Received SerialChannel::Receive(std::uint8_t byte, bool framing_error) {
    if (stopped_ || !(scr_ & kRe)) return Received::kOff;
    // Errors are checked before RDRF, so once ORER is set, later frames return kLost, not
    // kOverrun.
    if (flags_ & kErrors) return Received::kLost;
    if (flags_ & kRdrf) {
        flags_ |= kOrer;
        return Received::kOverrun;
    }
    rdr_ = byte;
    flags_ |= framing_error ? kFer : kRdrf;
    return Received::kTaken;
}

}  // namespace amplifier
