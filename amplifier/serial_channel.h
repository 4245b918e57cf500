// A CPU's serial channel (0xFFFF88 to 0xFFFF8D), as amplifier/write-program.md
// describes it: one receive register, one transmit register in front of the
// transmit shift register.
//
// Receive path: a frame that completes while RDRF is still 1 sets ORER and is
// lost (RDR keeps the byte before it); a frame without its stop bit sets FER
// and leaves its byte in RDR without RDRF (a break: FER with RDR = 0); while
// any of ORER, FER, PER is 1 nothing more is received. A flag is cleared by
// writing 0 to it after it was read as 1.
//
// Transmit path: clearing TDRE (after it was read as 1) hands TDR to the
// transmit shift register at once when it is idle, or when its byte has gone;
// TDRE is 1 again from that moment, TEND once the shift register is empty.
#pragma once

#include <cstdint>
#include <vector>

#include "amplifier/chip_clock.h"

namespace amplifier {

// The rate a CPU's serial channel runs at for bit-rate register value N and
// clock select CKS with the 19.6608 MHz clock: 19660800 / (64 * 4^CKS / 2 * (N + 1)),
// taken as the standard rate within 3.5 % of it (CKS 0: 10 -> 57600,
// 15 -> 38400, 31 -> 19200, 63 -> 9600), or that value rounded when no
// standard rate is near.
std::uint32_t RateForBitRateRegister(std::uint8_t n, std::uint8_t cks = 0);
// The bit-rate register value for `rate` with CKS 0, as a boot ROM sets it.
std::uint8_t BitRateRegisterFor(std::uint32_t rate);

class SerialChannel {
public:
    static constexpr std::uint32_t kSmr = 0xFFFF88, kBrr = 0xFFFF89, kScr = 0xFFFF8A, kTdr = 0xFFFF8B,
                                   kSsr = 0xFFFF8C, kRdr = 0xFFFF8D;
    static constexpr std::uint8_t kTdre = 0x80, kRdrf = 0x40, kOrer = 0x20, kFer = 0x10, kPer = 0x08, kTend = 0x04;
    static constexpr std::uint8_t kErrors = kOrer | kFer | kPer;
    static constexpr std::uint8_t kTe = 0x20, kRe = 0x10;

    // A byte that started to go out at `start`.
    struct Sent {
        States start;
        std::uint8_t byte;
        std::uint32_t rate;
        bool frame_ok;  // 8 data bits, no parity, one stop bit
    };

    // As a boot ROM leaves it: 8N1 at `boot_rate`, receiver and transmitter on.
    explicit SerialChannel(std::uint32_t boot_rate);

    std::uint8_t Read(std::uint32_t address, States now);
    void Write(std::uint32_t address, std::uint8_t v, States now);

    // A frame completes now: `byte` as the receiver sampled it, with or
    // without its stop bit. kOverrun: lost, and ORER set; kLost: lost while a
    // receive error was not yet cleared; kOff: the receiver is off.
    enum class Received { kTaken, kOverrun, kLost, kOff };
    Received Receive(std::uint8_t byte, bool framing_error);

    // Module stop: a stopped channel neither receives nor sends.
    void SetStopped(bool stopped) { stopped_ = stopped; }

    // The next state at which the channel changes on its own (the shift
    // register empties); kNoState if none.
    States NextChange(States now) const { return now < tsr_end_ ? tsr_end_ : kNoState; }
    // Hands a waiting byte to the shift register once it is free.
    void Update(States now);

    std::uint32_t rate() const { return rate_; }
    bool frame_ok() const { return (smr_ & kFormatBits) == 0; }
    std::vector<Sent>& sent() { return sent_; }

    std::uint8_t smr() const { return smr_; }
    std::uint8_t brr() const { return brr_; }
    std::uint8_t scr() const { return scr_; }

private:
    static constexpr std::uint8_t kFormatBits = 0xFC;  // all but the clock select
    std::uint8_t Status(States now) const;
    void StartSending(States at);

    std::uint32_t rate_;
    std::uint8_t smr_ = 0, brr_ = 0, scr_ = kTe | kRe, tdr_ = 0, rdr_ = 0;
    std::uint8_t flags_ = 0;      // RDRF, ORER, FER, PER
    std::uint8_t read_ones_ = 0;  // flags read as 1 since they were last written
    bool tdr_full_ = false;       // TDRE is 0
    States tsr_end_ = 0;          // the shift register is busy until then
    bool stopped_ = false;
    std::vector<Sent> sent_;
};

}  // namespace amplifier
