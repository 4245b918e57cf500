/*
 * A test model of a small CPU with RAM, flash, a serial channel, a watchdog and a flash
 * controller, used to run a loaded program image instruction by instruction. A test builds the
 * machine from an image and Options, queues received bytes with Send or SendReceiveError, runs it
 * with RunUntilWaiting or RunFor, and collects output with TakeTransmitted. Step decodes one
 * instruction and reaches memory through Read8/Write8 and their word and long forms, which route
 * flash, RAM and the register page to their own rules. Each access adds to step_states_, which
 * Step turns into elapsed states through Tick, and Tick drives the watchdog. Rule breaks are
 * recorded through Fault, and the ones that make execution impossible also set stopped_.
 */
#include "h8s_machine.h"

#include <algorithm>
#include <cstdio>

namespace writeprograms_test {
namespace {

// Condition-code bits in ccr_: carry, overflow, zero and negative. FlagsNZ, Sub, Add and Condition
// all read or write them through these masks.
constexpr uint8_t kC = 0x01, kV = 0x02, kZ = 0x04, kN = 0x08;

// RAM is the half-open range [kRamStart, kRamEnd), 0x3000 bytes; Fetch8 only takes instructions
// from here.
constexpr uint32_t kRamStart = 0xFFC000, kRamEnd = 0xFFF000;

// Serial channel.
constexpr uint32_t kMstpcrl = 0xFFFF87, kSmr = 0xFFFF88, kBrr = 0xFFFF89, kScr = 0xFFFF8A,
                   kTdr = 0xFFFF8B, kSsr = 0xFFFF8C, kRdr = 0xFFFF8D;
// kSsrErrors covers the three receive-error bits, and kSsrFlags the five bits that WriteIo clears
// when 0 is written.
constexpr uint8_t kTdre = 0x80, kRdrf = 0x40, kSsrErrors = 0x38, kSsrFlags = 0xF8;
// While kMstpSci is set in MSTPCRL, Deliver hands no byte to the program.
constexpr uint8_t kScrTe = 0x20, kScrRe = 0x10, kMstpSci = 0x40;
// Watchdog.
constexpr uint32_t kWdt = 0xFFFFA8;
// Tick counts only while TME is set; a wrap to zero resets the machine only in watchdog mode.
constexpr uint8_t kWdtTme = 0x20, kWdtWatchdogMode = 0x40;
// Flash controller.
constexpr uint32_t kFlcr = 0xFFFFA0, kFlsr = 0xFFFFA1, kFlpwr = 0xFFFFA2, kFlkey = 0xFFFFA3,
                   kFlsz = 0xFFFFA4;
// FLCR bits: SWE enables latch writes, P starts a program pulse, and PV selects verify reads.
constexpr uint8_t kSwe = 0x01, kP = 0x02, kPv = 0x04;
// FLSR bits: BUSY while a pulse runs, ERR when a pulse is refused, and FWE, copied from
// options.fwe.
constexpr uint8_t kBusy = 0x80, kErr = 0x40, kFwe = 0x20;
// FLKEY must hold this value before WriteFlcr accepts SWE; any other value drops SWE in WriteIo.
constexpr uint8_t kKey = 0xA5;

// Zero-padded hex with a 0x prefix; for example, Hex(0x1234) gives "0x001234" and Hex(0x5A, 2)
// gives "0x5A".
std::string Hex(uint32_t v, int digits = 6) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, static_cast<unsigned>(v));
    return buf;
}

// 32 is special-cased because shifting 1u by 32 is undefined in C++; Mask(8) is 0xFF and Mask(16)
// is 0xFFFF.
uint32_t Mask(int bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
// The top bit of a value of the given width, for example 0x80 for 8 bits, used for the N and V
// flags.
uint32_t Sign(int bits) { return 1u << (bits - 1); }

}  // namespace

// Flash starts erased at 0xFF, flash_kb * 1024 bytes, so programming can only clear bits, as
// ReadIo's AND shows.
H8sMachine::H8sMachine(const uint8_t* image, size_t size, const Options& options)
    : options_(options),
      ram_(kRamEnd - kRamStart, 0xCD),  // not zero: a read before a write shows
      flash_(static_cast<size_t>(options.flash_kb) * 1024, 0xFF) {
    // The image is placed at kLoadAddress inside RAM. It must fit between kLoadAddress and
    // kRamEnd, since the copy does no bounds check.
    std::copy(image, image + size, ram_.begin() + (kLoadAddress - kRamStart));
    brr_ = options.boot_brr;
    // FWE in FLSR mirrors the option; WriteFlcr separately refuses pulses when options.fwe is
    // false.
    flsr_ = options.fwe ? kFwe : 0;
    // An all-0xFF latch programs nothing when ANDed into flash, so latch bytes that were never
    // written leave their flash bytes unchanged.
    std::fill(std::begin(latch_), std::end(latch_), 0xFF);
}

// Queued bytes are not visible to the program at once; Deliver moves them into RDR one at a time
// as the program consumes them.
void H8sMachine::Send(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) rx_.push_back({false, b, 0});
}

// Puts a byte straight into RDR and sets RDRF, bypassing the queue and the RE and module-stop
// checks that Deliver applies.
void H8sMachine::PreloadReceivedByte(uint8_t b) {
    rdr_ = b;
    ssr_ |= kRdrf;
}

// The queued item carries its own SSR bits; when it is delivered, those bits are set instead of
// RDRF.
void H8sMachine::SendReceiveError(uint8_t ssr_bits, uint8_t rdr) {
    rx_.push_back({true, rdr, ssr_bits});
}

// Swapping hands over the collected bytes and leaves tx_ empty, so each byte is returned by
// exactly one call.
std::vector<uint8_t> H8sMachine::TakeTransmitted() {
    std::vector<uint8_t> out;
    out.swap(tx_);
    return out;
}

// Each fault is prefixed with the pc of the instruction being executed, because Step only updates
// pc_ once the instruction has finished.
void H8sMachine::Fault(const std::string& what) {
    faults_.push_back(Hex(pc_) + ": " + what);
}

// A new byte is moved in only while the receiver is enabled, the channel is not stopped, and the
// program has cleared RDRF and all error flags from the last byte. This keeps at most one unread
// byte in RDR, so no overrun is modelled.
void H8sMachine::Deliver() {
    if (!(scr_ & kScrRe) || (mstpcrl_ & kMstpSci) || (ssr_ & (kRdrf | kSsrErrors)) || rx_.empty())
        return;
    RxItem item = rx_.front();
    rx_.pop_front();
    rdr_ = item.value;
    ssr_ |= item.error ? item.flags : kRdrf;
}

// The prescaler keeps leftover states between calls. For example, if kStatesPerWatchdogCount were
// 100, ticks of 70 and then 50 would advance the counter once and leave 20. While TME is clear,
// the states are still used up and never counted later.
void H8sMachine::Tick(uint64_t n) {
    states_ += n;
    prescaler_ += n;
    while (prescaler_ >= kStatesPerWatchdogCount) {
        prescaler_ -= kStatesPerWatchdogCount;
        if (!(wdt_tcsr_ & kWdtTme)) continue;
        if (++wdt_tcnt_ == 0 && (wdt_tcsr_ & kWdtWatchdogMode)) reset_ = true;
    }
}

// The stop checks run before each step in a fixed order: reset, then fault, then state limit.
// Deliver runs before the wait test, so a byte still queued or unread never counts as waiting.
// kWaitingForByte means pc has reached wait_address with no input pending.
H8sMachine::Stop H8sMachine::RunUntilWaiting(uint32_t wait_address, uint64_t max_states) {
    const uint64_t limit = states_ + max_states;
    for (;;) {
        if (reset_) return Stop::kReset;
        if (stopped_) return Stop::kFault;
        if (states_ >= limit) return Stop::kStateLimit;
        Deliver();
        if (!sleeping_ && pc_ == wait_address && rx_.empty() && !(ssr_ & (kRdrf | kSsrErrors)))
            return Stop::kWaitingForByte;
        // While sleeping, only the clock moves, 1024 states per turn, so the watchdog can still
        // reset the machine or the state limit can end the run.
        if (sleeping_) {
            Tick(1024);
            continue;
        }
        // A failed step is only recorded here; the next turn returns kFault.
        if (!Step()) stopped_ = true;
    }
}

// Same loop as RunUntilWaiting without the wait test; it ends only on reset, a fault or the state
// limit.
H8sMachine::Stop H8sMachine::RunFor(uint64_t max_states) {
    const uint64_t limit = states_ + max_states;
    for (;;) {
        if (reset_) return Stop::kReset;
        if (stopped_) return Stop::kFault;
        if (states_ >= limit) return Stop::kStateLimit;
        Deliver();
        if (sleeping_) {
            Tick(1024);
            continue;
        }
        if (!Step()) stopped_ = true;
    }
}

// ---- registers -------------------------------------------------------------

uint8_t H8sMachine::R8(int n) const {
    // Byte registers 0 to 7 are bits 8 to 15 of er_[n], and 8 to 15 are the low byte of er_[n-8].
    // For example, R8(9) is er_[1] & 0xFF.
    return n < 8 ? static_cast<uint8_t>(er_[n] >> 8) : static_cast<uint8_t>(er_[n - 8]);
}

void H8sMachine::SetR8(int n, uint8_t v) {
    if (n < 8)
        er_[n] = (er_[n] & 0xFFFF00FFu) | (uint32_t{v} << 8);
    else
        er_[n - 8] = (er_[n - 8] & 0xFFFFFF00u) | v;
}

// Word registers 0 to 7 are the low halves of er_[n], and 8 to 15 are the upper halves of
// er_[n-8].
uint16_t H8sMachine::R16(int n) const {
    return n < 8 ? static_cast<uint16_t>(er_[n]) : static_cast<uint16_t>(er_[n - 8] >> 16);
}

void H8sMachine::SetR16(int n, uint16_t v) {
    if (n < 8)
        er_[n] = (er_[n] & 0xFFFF0000u) | v;
    else
        er_[n - 8] = (er_[n - 8] & 0x0000FFFFu) | (uint32_t{v} << 16);
}

// Clears V as well as setting N and Z, and leaves C alone; callers that need C or V set them after
// this call.
void H8sMachine::FlagsNZ(uint32_t value, int bits) {
    value &= Mask(bits);
    ccr_ &= static_cast<uint8_t>(~(kN | kZ | kV));
    if (value == 0) ccr_ |= kZ;
    if (value & Sign(bits)) ccr_ |= kN;
}

// C is set on a borrow (b > a unsigned). V is set when a and b differ in sign and the result's
// sign differs from a. For example, 8-bit 0x80 - 0x01 = 0x7F sets V and clears C, N and Z.
uint32_t H8sMachine::Sub(uint32_t a, uint32_t b, int bits) {
    a &= Mask(bits);
    b &= Mask(bits);
    const uint32_t r = (a - b) & Mask(bits);
    FlagsNZ(r, bits);
    ccr_ &= static_cast<uint8_t>(~kC);
    if (b > a) ccr_ |= kC;
    if ((a ^ b) & (a ^ r) & Sign(bits)) ccr_ |= kV;
    return r;
}

// The carry comes from the 64-bit sum exceeding the mask. V is set when both operands share a sign
// that the result does not. For example, 8-bit 0x7F + 0x01 = 0x80 sets V and N, and 0xFF + 0x01 =
// 0x00 sets C and Z.
uint32_t H8sMachine::Add(uint32_t a, uint32_t b, int bits) {
    a &= Mask(bits);
    b &= Mask(bits);
    const uint64_t wide = uint64_t{a} + b;
    const uint32_t r = static_cast<uint32_t>(wide) & Mask(bits);
    FlagsNZ(r, bits);
    ccr_ &= static_cast<uint8_t>(~kC);
    if (wide > Mask(bits)) ccr_ |= kC;
    if (~(a ^ b) & (a ^ r) & Sign(bits)) ccr_ |= kV;
    return r;
}

// cond is the 4-bit condition field of a branch. 0x2 and 0x3 are unsigned higher and
// lower-or-same. 0xC to 0xF are the signed tests: greater-or-equal, less-than, greater-than and
// less-or-equal. 0xF falls to the default.
bool H8sMachine::Condition(int cond) const {
    const bool c = ccr_ & kC, v = ccr_ & kV, z = ccr_ & kZ, n = ccr_ & kN;
    switch (cond) {
        case 0x0: return true;
        case 0x1: return false;
        case 0x2: return !(c || z);
        case 0x3: return c || z;
        case 0x4: return !c;
        case 0x5: return c;
        case 0x6: return !z;
        case 0x7: return z;
        case 0x8: return !v;
        case 0x9: return v;
        case 0xA: return !n;
        case 0xB: return n;
        case 0xC: return n == v;
        case 0xD: return n != v;
        case 0xE: return !z && n == v;
        default: return z || n != v;
    }
}

// ---- memory ----------------------------------------------------------------

uint8_t H8sMachine::Fetch8(uint32_t offset) {
    // Fetch addresses wrap to 24 bits. Outside RAM, the fetch stops the machine and returns 0,
    // which Step checks through stopped_ before decoding.
    const uint32_t a = (pc_ + offset) & 0xFFFFFF;
    if (a < kRamStart || a >= kRamEnd) {
        Fault("instruction fetch outside RAM at " + Hex(a));
        stopped_ = true;
        return 0;
    }
    return ram_[a - kRamStart];
}

uint16_t H8sMachine::Fetch16(uint32_t offset) {
    // Instruction words are big-endian: the byte at the lower address is the high byte.
    return static_cast<uint16_t>(Fetch8(offset) << 8 | Fetch8(offset + 1));
}

uint32_t H8sMachine::Fetch32(uint32_t offset) {
    return uint32_t{Fetch16(offset)} << 16 | Fetch16(offset + 2);
}

// Reads flash or RAM without counting states, checking flash modes or touching registers. Unmapped
// bytes read as 0, and the result is big-endian.
uint32_t H8sMachine::Read32(uint32_t a) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t at = a + i;
        uint8_t b = 0;
        if (at < flash_.size())
            b = flash_[at];
        else if (at >= kRamStart && at < kRamEnd)
            b = ram_[at - kRamStart];
        v = v << 8 | b;
    }
    return v;
}

// Each byte access costs one state in step_states_. Flash reads are checked against the
// controller's mode before the stored byte is returned.
uint8_t H8sMachine::Read8(uint32_t a) {
    a &= 0xFFFFFF;
    ++step_states_;
    if (a < flash_.size()) {
        if (flsr_ & kBusy) Fault("flash read during a pulse at " + Hex(a));
        // In verify mode, each read must match the address of the last sense write, and the sense
        // is used up by one read.
        if (flcr_ & kPv) {
            if (sensed_ != static_cast<int64_t>(a)) Fault("verify read without a sense write at " + Hex(a));
            sensed_ = -1;
        }
        // Read disturb applies only outside verify mode: the stored byte is XORed with the unit's
        // mask, so verify reads still see the true contents.
        if (!(flcr_ & kPv)) {
            auto disturb = read_disturb_.find(a);
            if (disturb != read_disturb_.end()) return flash_[a] ^ disturb->second;
        }
        return flash_[a];
    }
    if (a >= kRamStart && a < kRamEnd) return ram_[a - kRamStart];
    // Addresses from 0xFFFF00 up form the register page handled by ReadIo.
    if (a >= 0xFFFF00) return ReadIo(a);
    Fault("read of unmapped address " + Hex(a));
    stopped_ = true;
    return 0;
}

// Flash writes never change flash_ here. In verify mode they record the sense address, with SWE
// they fill the latch, and the flash itself changes only when a pulse ends in ReadIo.
void H8sMachine::Write8(uint32_t a, uint8_t v) {
    a &= 0xFFFFFF;
    ++step_states_;
    if (a < flash_.size()) {
        if (flsr_ & kBusy) {
            Fault("flash write during a pulse at " + Hex(a));
        } else if (flcr_ & kPv) {
            sensed_ = a;
        } else if (flcr_ & kSwe) {
            // The first latch write chooses a 32-byte unit and resets the latch. For example, a
            // write to 0x1234 chooses unit 0x1220 and fills latch_[0x14].
            if (!latch_loaded_) {
                latch_loaded_ = true;
                latch_unit_ = a & ~31u;
                std::fill(std::begin(latch_), std::end(latch_), 0xFF);
            } else if ((a & ~31u) != latch_unit_) {
                Fault("latch write outside the unit " + Hex(latch_unit_) + " at " + Hex(a));
            }
            latch_[a & 31] = v;
        } else {
            Fault("flash write without SWE at " + Hex(a));
        }
        return;
    }
    if (a >= kRamStart && a < kRamEnd) {
        ram_[a - kRamStart] = v;
        return;
    }
    if (a >= 0xFFFF00) {
        WriteIo(a, v);
        return;
    }
    Fault("write to unmapped address " + Hex(a));
    stopped_ = true;
}

// An odd address is reported but still read. FLSZ answers flash_kb in a single access, without
// going through ReadIo.
uint16_t H8sMachine::Read16(uint32_t a) {
    a &= 0xFFFFFF;
    if (a & 1) Fault("word read at odd address " + Hex(a));
    if (a == kFlsz) {
        ++step_states_;
        return options_.flash_kb;
    }
    if (a >= 0xFFFF00 && a != kFlsz) Fault("word read of register " + Hex(a));
    const uint8_t hi = Read8(a);
    const uint8_t lo = Read8(a + 1);
    // The two byte reads counted two states; taking one back makes a word access cost one state,
    // like a byte access.
    --step_states_;
    return static_cast<uint16_t>(hi << 8 | lo);
}

// The watchdog only takes word writes: a high byte of 0x5A loads the counter, and 0xA5 loads the
// control register. Loading a count of 0 records when the program last cleared the watchdog.
void H8sMachine::Write16(uint32_t a, uint16_t v) {
    a &= 0xFFFFFF;
    if (a & 1) Fault("word write at odd address " + Hex(a));
    if (a == kWdt) {
        ++step_states_;
        const uint8_t code = static_cast<uint8_t>(v >> 8), value = static_cast<uint8_t>(v);
        if (code == 0x5A) {
            wdt_tcnt_ = value;
            if (value == 0) last_wdt_clear_ = states_;
        } else if (code == 0xA5) {
            wdt_tcsr_ = value;
        } else {
            Fault("watchdog word without its code: " + Hex(v, 4));
        }
        return;
    }
    if (a >= 0xFFFF00) Fault("word write to register " + Hex(a));
    Write8(a, static_cast<uint8_t>(v >> 8));
    Write8(a + 1, static_cast<uint8_t>(v));
    // As in Read16, the two byte writes are charged as one access.
    --step_states_;
}

// Two word accesses, high word first, so a long access costs two states and faults like two word
// accesses.
uint32_t H8sMachine::ReadL(uint32_t a) {
    const uint32_t v = uint32_t{Read16(a)} << 16;
    return v | Read16(a + 2);
}

void H8sMachine::WriteL(uint32_t a, uint32_t v) {
    Write16(a, static_cast<uint16_t>(v >> 16));
    Write16(a + 2, static_cast<uint16_t>(v));
}

// Reading FLSR during a pulse counts busy_left_ down, and the read that reaches 0 ends the pulse.
// The value returned is the one from before that update, so with busy_reads = 3 the first three
// reads show BUSY and the fourth shows it clear.
uint8_t H8sMachine::ReadIo(uint32_t a) {
    switch (a) {
        case kMstpcrl: return mstpcrl_;
        case kSmr: return smr_;
        case kBrr: return brr_;
        case kScr: return scr_;
        case kTdr: return tdr_;
        case kSsr: return ssr_;
        case kRdr: return rdr_;
        case kFlcr: return flcr_;
        case kFlpwr: return flpwr_;
        case kFlkey: return flkey_;
        case kFlsr: {
            const uint8_t value = flsr_;
            if ((flsr_ & kBusy) && !options_.busy_stuck && --busy_left_ <= 0) {
                // The pulse ends: every latched 0 bit is programmed, unless
                // the unit is weak and this pulse does not take.
                auto weak = weak_.find(latch_unit_);
                // A weak unit has a count of pulses that will not take; each pulse spends one of
                // them and leaves flash unchanged.
                if (weak != weak_.end() && weak->second > 0) {
                    --weak->second;
                } else {
                    // Programming can only clear bits: flash 0xF0 with latch 0x3C becomes 0x30.
                    for (uint32_t i = 0; i < 32; ++i) flash_[latch_unit_ + i] &= latch_[i];
                }
                flsr_ &= static_cast<uint8_t>(~kBusy);
                // Dropping P and releasing the latch lets the program load the next unit with
                // fresh latch writes.
                flcr_ &= static_cast<uint8_t>(~kP);
                latch_loaded_ = false;
            }
            return value;
        }
        default:
            Fault("read of unknown register " + Hex(a));
            return 0;
    }
}

// Register writes; addresses not listed here are faults but do not stop the machine.
void H8sMachine::WriteIo(uint32_t a, uint8_t v) {
    switch (a) {
        case kMstpcrl: mstpcrl_ = v; return;
        case kSmr: smr_ = v; return;
        case kBrr: brr_ = v; return;
        case kScr: scr_ = v; return;
        case kTdr:
            // Writing while TDRE is 0 is reported, but the byte is still stored and marked full.
            if (!(ssr_ & kTdre)) Fault("TDR written while TDRE is 0");
            tdr_ = v;
            tdr_full_ = true;
            return;
        case kSsr: {
            // Flags: writing 0 clears, writing 1 leaves them. Clearing TDRE
            // sends what TDR holds.
            const uint8_t cleared = static_cast<uint8_t>(ssr_ & ~v & kSsrFlags);
            // cleared holds the flags that were 1 and were written as 0. For example, with ssr_ =
            // 0xC0, writing 0x7F clears only TDRE (0x80).
            ssr_ &= static_cast<uint8_t>(~cleared);
            if (cleared & kTdre) {
                if (!tdr_full_) Fault("TDRE cleared without a byte in TDR");
                else if (!(scr_ & kScrTe)) Fault("TDRE cleared with the transmitter off");
                else tx_.push_back(tdr_);
                tdr_full_ = false;
                ssr_ |= kTdre;  // the byte moves on at once
            }
            return;
        }
        case kFlcr: WriteFlcr(v); return;
        case kFlpwr: flpwr_ = v; return;
        case kFlkey:
            flkey_ = v;
            // Any value other than the key drops SWE. It also discards the latch unless a pulse is
            // running, since the pulse still needs the latch when it ends.
            if (v != kKey) {
                flcr_ &= static_cast<uint8_t>(~kSwe);
                if (!(flsr_ & kBusy)) latch_loaded_ = false;
            }
            return;
        default:
            Fault("write of " + Hex(v, 2) + " to unknown register " + Hex(a));
    }
}

// SWE sticks only when FLKEY holds the key. P cannot be cleared by software while BUSY: it stays
// set until ReadIo ends the pulse. PV is taken as written.
void H8sMachine::WriteFlcr(uint8_t v) {
    const bool running = flsr_ & kBusy;
    const bool swe = (v & kSwe) && flkey_ == kKey;
    if ((v & kSwe) && flkey_ != kKey) Fault("SWE set without the key");
    uint8_t next = static_cast<uint8_t>((swe ? kSwe : 0) | (v & kPv) | (running ? kP : 0));
    // Leaving verify mode forgets a pending sense write, so a later verify needs a new one.
    if (!(next & kPv)) sensed_ = -1;
    if ((v & kP) && !running) {
        // A start of P is refused, and ERR set, in these cases: the options refuse pulses or FWE
        // is off, SWE did not stick, nothing is latched, the unit lies outside flash, or PV is
        // written in the same write.
        const bool refused = options_.refuse_pulses || !swe || !latch_loaded_ || !options_.fwe ||
                             latch_unit_ >= flash_.size() || (v & kPv);
        if (refused) {
            flsr_ |= kErr;
        } else {
            flsr_ &= static_cast<uint8_t>(~kErr);
            flsr_ |= kBusy;
            next |= kP;
            busy_left_ = options_.busy_reads;
            // Each accepted pulse is logged with its unit and the FLPWR value in effect, for tests
            // to inspect.
            pulses_.push_back({latch_unit_, flpwr_});
        }
    }
    // Clearing SWE outside a pulse throws away the latched bytes, so the next SWE session starts a
    // new unit.
    if (!swe && !running) latch_loaded_ = false;
    flcr_ = next;
}

// ---- instructions ----------------------------------------------------------

bool H8sMachine::Step() {
    // Memory accesses during this instruction add to step_states_, and Tick charges them at the
    // end.
    step_states_ = 0;
    const uint32_t at = pc_;
    const uint8_t b0 = Fetch8(0), b1 = Fetch8(1);
    // A fetch outside RAM has already stopped the machine, so nothing is decoded.
    if (stopped_) return false;
    int len = 2;
    bool jumped = false;
    uint32_t target = 0;
    // The second byte's nibbles usually name the source (hi) and destination (lo) registers.
    const int hi = b1 >> 4, lo = b1 & 15;

    // Reports the first four bytes. Fetch8(2) and Fetch8(3) may themselves fault if the
    // instruction sits at the end of RAM.
    auto unknown = [&]() {
        char buf[64];
        std::snprintf(buf, sizeof buf, "unknown instruction %02X %02X %02X %02X", b0, b1, Fetch8(2), Fetch8(3));
        Fault(buf);
        return false;
    };
    // The displacement is relative to the end of the instruction, so len must be final before this
    // is called. For example, at 0xFFC100 with len 2 and disp -4, the target is 0xFFC0FE.
    auto branch = [&](bool taken, int32_t disp) {
        if (taken) {
            jumped = true;
            target = (at + len + disp) & 0xFFFFFF;
        }
    };
    // Pre-decrements SP (er_[7]) by 4 and stores the 24-bit return address as a long.
    auto push_pc = [&](uint32_t ret) {
        er_[7] -= 4;
        WriteL(er_[7], ret & 0xFFFFFF);
    };
    // Bit operation b2 on a byte at address `a`: 0x70 bset, 0x71 bnot, 0x72 bclr, 0x73 btst.
    auto bit_op = [&](uint32_t a, uint8_t b2, uint8_t b3) {
        // The bit number is in bits 4 to 6 of b3, and every other bit of b3 must be 0.
        if ((b3 & 0x8F) != 0) return unknown();
        const int bit = b3 >> 4;
        const uint8_t value = Read8(a);
        switch (b2) {
            case 0x70: Write8(a, static_cast<uint8_t>(value | 1 << bit)); return true;
            case 0x71: Write8(a, static_cast<uint8_t>(value ^ 1 << bit)); return true;
            case 0x72: Write8(a, static_cast<uint8_t>(value & ~(1 << bit))); return true;
            case 0x73:
                // btst only changes Z: Z is set when the tested bit is 0, and the memory byte is
                // left unchanged.
                ccr_ = static_cast<uint8_t>((ccr_ & ~kZ) | ((value >> bit) & 1 ? 0 : kZ));
                return true;
            default: return unknown();
        }
    };

    switch (b0) {
        case 0x01:
            // After sleep, RunUntilWaiting and RunFor only advance time; no code in this file
            // clears sleeping_.
            if (b1 == 0x80) {  // sleep
                sleeping_ = true;
                break;
            }
            if (b1 != 0x00) return unknown();
            // The 01 00 prefix selects long moves, and the third byte picks the addressing mode.
            if (Fetch8(2) == 0x6B) {
                const uint8_t b3 = Fetch8(3);
                const uint32_t a = Fetch32(4) & 0xFFFFFF;
                len = 8;
                if ((b3 & 0xF8) == 0x20) {  // mov.l @aa:32,ERd
                    er_[b3 & 7] = ReadL(a);
                    FlagsNZ(er_[b3 & 7], 32);
                } else if ((b3 & 0xF8) == 0xA0) {  // mov.l ERs,@aa:32
                    WriteL(a, er_[b3 & 7]);
                    FlagsNZ(er_[b3 & 7], 32);
                } else {
                    return unknown();
                }
            } else if (Fetch8(2) == 0x6D) {
                const uint8_t b3 = Fetch8(3);
                len = 4;
                // Bit 7 of b3 selects the push form, with the pointer decremented before the
                // store; otherwise it is the pop form, incremented after the load.
                if (b3 & 0x80) {  // mov.l ERs,@-ERd
                    const int d = (b3 >> 4) & 7, s = b3 & 7;
                    er_[d] -= 4;
                    WriteL(er_[d], er_[s]);
                    FlagsNZ(er_[s], 32);
                } else {  // mov.l @ERs+,ERd
                    const int s = b3 >> 4, d = b3 & 7;
                    const uint32_t v = ReadL(er_[s]);
                    er_[s] += 4;
                    er_[d] = v;
                    FlagsNZ(v, 32);
                }
            } else {
                return unknown();
            }
            break;
        // ORs the immediate straight into ccr_, with no masking.
        case 0x04: ccr_ |= b1; break;                                // orc #imm,ccr
        case 0x08: SetR8(lo, static_cast<uint8_t>(Add(R8(lo), R8(hi), 8))); break;  // add.b
        case 0x09: SetR16(lo, static_cast<uint16_t>(Add(R16(lo), R16(hi), 16))); break;  // add.w
        // adds and subs leave every flag alone, while inc and dec go through Add or Sub; C is
        // saved so inc and dec can leave it unchanged.
        case 0x0B: {
            const uint8_t c = ccr_ & kC;
            if (hi == 0 && lo < 8) er_[lo] += 1;                     // adds #1
            else if (hi == 8 && lo < 8) er_[lo] += 2;                // adds #2
            else if (hi == 9 && lo < 8) er_[lo] += 4;                // adds #4
            else if (hi == 5) SetR16(lo, static_cast<uint16_t>(Add(R16(lo), 1, 16)));  // inc.w #1
            else if (hi == 7 && lo < 8) er_[lo] = Add(er_[lo], 1, 32);                 // inc.l #1
            else return unknown();
            // Restores the saved C, because Add may have changed it.
            ccr_ = static_cast<uint8_t>((ccr_ & ~kC) | c);
            break;
        }
        case 0x0A:
            if (hi != 0) return unknown();
            {  // inc.b
                const uint8_t c = ccr_ & kC;
                SetR8(lo, static_cast<uint8_t>(Add(R8(lo), 1, 8)));
                ccr_ = static_cast<uint8_t>((ccr_ & ~kC) | c);
            }
            break;
        case 0x0C: SetR8(lo, R8(hi)); FlagsNZ(R8(lo), 8); break;     // mov.b Rs,Rd
        case 0x0D: SetR16(lo, R16(hi)); FlagsNZ(R16(lo), 16); break; // mov.w Rs,Rd
        case 0x0F:
            if (!(b1 & 0x80) || (b1 & 0x08)) return unknown();
            er_[b1 & 7] = er_[(b1 >> 4) & 7];                         // mov.l ERs,ERd
            FlagsNZ(er_[b1 & 7], 32);
            break;
        case 0x10: {  // shll
            // The 32-bit forms address er_ directly, so lo must be below 8.
            if (lo >= 8 && hi != 0 && hi != 1) return unknown();
            int bits, shift;
            switch (hi) {
                case 0: bits = 8; shift = 1; break;
                case 1: bits = 16; shift = 1; break;
                case 3: bits = 32; shift = 1; break;
                case 7: bits = 32; shift = 2; break;
                default: return unknown();
            }
            const uint32_t v = bits == 8 ? R8(lo) : bits == 16 ? R16(lo) : er_[lo];
            const uint32_t r = (v << shift) & Mask(bits);
            // The carry is the last bit shifted out. For a 32-bit shift by 2 of 0x40000000, carry
            // is 1 and the result is 0.
            const bool carry = (v >> (bits - shift)) & 1;
            if (bits == 8) SetR8(lo, static_cast<uint8_t>(r));
            else if (bits == 16) SetR16(lo, static_cast<uint16_t>(r));
            else er_[lo] = r;
            FlagsNZ(r, bits);
            ccr_ = static_cast<uint8_t>((ccr_ & ~kC) | (carry ? kC : 0));
            break;
        }
        case 0x14: SetR8(lo, R8(lo) | R8(hi)); FlagsNZ(R8(lo), 8); break;    // or.b
        case 0x15: SetR8(lo, R8(lo) ^ R8(hi)); FlagsNZ(R8(lo), 8); break;    // xor.b
        case 0x16: SetR8(lo, R8(lo) & R8(hi)); FlagsNZ(R8(lo), 8); break;    // and.b
        case 0x17:
            switch (hi) {
                case 0: SetR8(lo, static_cast<uint8_t>(~R8(lo))); FlagsNZ(R8(lo), 8); break;      // not.b
                case 1: SetR16(lo, static_cast<uint16_t>(~R16(lo))); FlagsNZ(R16(lo), 16); break; // not.w
                // neg.b is 0 - Rd through Sub, so C is set for any nonzero Rd, and V for 0x80.
                case 8: SetR8(lo, static_cast<uint8_t>(Sub(0, R8(lo), 8))); break;                // neg.b
                // extu.w clears the upper byte of the 16-bit register.
                case 5: SetR16(lo, R16(lo) & 0xFF); FlagsNZ(R16(lo), 16); break;                   // extu.w
                case 7:                                                                             // extu.l
                    if (lo >= 8) return unknown();
                    er_[lo] &= 0xFFFF;
                    FlagsNZ(er_[lo], 32);
                    break;
                default: return unknown();
            }
            break;
        case 0x18: SetR8(lo, static_cast<uint8_t>(Sub(R8(lo), R8(hi), 8))); break;      // sub.b
        case 0x19: SetR16(lo, static_cast<uint16_t>(Sub(R16(lo), R16(hi), 16))); break; // sub.w
        case 0x1A:
            if (hi == 0) {  // dec.b
                const uint8_t c = ccr_ & kC;
                SetR8(lo, static_cast<uint8_t>(Sub(R8(lo), 1, 8)));
                // dec.b, like inc, keeps the carry that Sub would change.
                ccr_ = static_cast<uint8_t>((ccr_ & ~kC) | c);
            } else if ((b1 & 0x88) == 0x80) {  // sub.l ERs,ERd
                er_[b1 & 7] = Sub(er_[b1 & 7], er_[(b1 >> 4) & 7], 32);
            } else {
                return unknown();
            }
            break;
        case 0x1B: {
            const uint8_t c = ccr_ & kC;
            if (hi == 0 && lo < 8) er_[lo] -= 1;                     // subs #1
            else if (hi == 8 && lo < 8) er_[lo] -= 2;                // subs #2
            else if (hi == 9 && lo < 8) er_[lo] -= 4;                // subs #4
            else if (hi == 5) SetR16(lo, static_cast<uint16_t>(Sub(R16(lo), 1, 16)));  // dec.w #1
            else if (hi == 7 && lo < 8) er_[lo] = Sub(er_[lo], 1, 32);                 // dec.l #1
            else return unknown();
            ccr_ = static_cast<uint8_t>((ccr_ & ~kC) | c);
            break;
        }
        // Compares keep only the flags from Sub and drop the result.
        case 0x1C: Sub(R8(lo), R8(hi), 8); break;    // cmp.b Rs,Rd
        case 0x1D: Sub(R16(lo), R16(hi), 16); break; // cmp.w Rs,Rd
        case 0x1F:
            if ((b1 & 0x88) != 0x80) return unknown();
            Sub(er_[b1 & 7], er_[(b1 >> 4) & 7], 32);  // cmp.l ERs,ERd
            break;
        case 0x54:
            if (b1 != 0x70) return unknown();
            // Pops a long from SP and keeps only its low 24 bits as the return address.
            target = ReadL(er_[7]) & 0xFFFFFF;  // rts
            er_[7] += 4;
            jumped = true;
            break;
        case 0x55:  // bsr d:8
            // The return address is the instruction after this 2-byte branch.
            push_pc(at + 2);
            branch(true, static_cast<int8_t>(b1));
            break;
        case 0x58:  // Bcc d:16
            if (lo != 0) return unknown();
            len = 4;
            branch(Condition(hi), static_cast<int16_t>(Fetch16(2)));
            break;
        case 0x5A:  // jmp @aa:24
            len = 4;
            jumped = true;
            // The 24-bit target is b1 followed by the next word.
            target = (uint32_t{b1} << 16 | Fetch16(2)) & 0xFFFFFF;
            break;
        case 0x5C:  // bsr d:16
            if (b1 != 0) return unknown();
            len = 4;
            push_pc(at + 4);
            branch(true, static_cast<int16_t>(Fetch16(2)));
            break;
        case 0x5E:  // jsr @aa:24
            len = 4;
            push_pc(at + 4);
            jumped = true;
            target = (uint32_t{b1} << 16 | Fetch16(2)) & 0xFFFFFF;
            break;
        case 0x64: SetR16(lo, R16(lo) | R16(hi)); FlagsNZ(R16(lo), 16); break;  // or.w
        case 0x66: SetR16(lo, R16(lo) & R16(hi)); FlagsNZ(R16(lo), 16); break;  // and.w
        case 0x68:
        case 0x69: {  // mov.b / mov.w @ERs,Rd and Rs,@ERd
            const bool word = b0 == 0x69;
            const int p = (b1 >> 4) & 7;
            // Bit 7 of b1 selects a store (register to memory) over a load.
            if (b1 & 0x80) {
                if (word) Write16(er_[p], R16(lo)); else Write8(er_[p], R8(lo));
                FlagsNZ(word ? R16(lo) : R8(lo), word ? 16 : 8);
            } else {
                if (word) SetR16(lo, Read16(er_[p])); else SetR8(lo, Read8(er_[p]));
                FlagsNZ(word ? R16(lo) : R8(lo), word ? 16 : 8);
            }
            break;
        }
        case 0x6A: {
            uint32_t a;
            switch (hi) {
                case 0: case 8: case 1:
                    len = 4;
                    // 16-bit absolute addresses are sign-extended: 0x0000 to 0x7FFF stay low, and
                    // 0x8000 to 0xFFFF map to 0xFF8000 to 0xFFFFFF.
                    a = static_cast<uint32_t>(static_cast<int16_t>(Fetch16(2))) & 0xFFFFFF;
                    break;
                case 2: case 0xA: case 3:
                    len = 6;
                    a = Fetch32(2) & 0xFFFFFF;
                    break;
                default: return unknown();
            }
            // For hi 1 and 3 the address is followed by two more bytes holding the bit operation,
            // making the instruction 6 or 8 bytes long.
            if (hi == 1 || hi == 3) {  // bit operations on @aa:16 / @aa:32
                if (lo != 0 && lo != 8) return unknown();
                const uint8_t b2 = Fetch8(len), b3 = Fetch8(len + 1);
                len += 2;
                // A bad bit operation has already reported itself, and returning false makes the
                // run loop stop with kFault.
                if (!bit_op(a, b2, b3)) return false;
            } else if (hi == 0 || hi == 2) {
                SetR8(lo, Read8(a));
                FlagsNZ(R8(lo), 8);
            } else {
                Write8(a, R8(lo));
                FlagsNZ(R8(lo), 8);
            }
            break;
        }
        case 0x6B: {  // mov.w @aa:16 / @aa:32
            uint32_t a;
            if (hi == 0 || hi == 8) {
                len = 4;
                a = static_cast<uint32_t>(static_cast<int16_t>(Fetch16(2))) & 0xFFFFFF;
            } else if (hi == 2 || hi == 0xA) {
                len = 6;
                a = Fetch32(2) & 0xFFFFFF;
            } else {
                return unknown();
            }
            // Bit 3 of hi selects a store; the flags come from the register either way.
            if (hi & 8) Write16(a, R16(lo)); else SetR16(lo, Read16(a));
            FlagsNZ(R16(lo), 16);
            break;
        }
        case 0x6C: {  // mov.b @ERs+,Rd and Rs,@-ERd
            const int p = (b1 >> 4) & 7;
            if (b1 & 0x80) {
                // The byte forms move the pointer by 1: decremented before a store, incremented
                // after a load.
                er_[p] -= 1;
                Write8(er_[p], R8(lo));
            } else {
                SetR8(lo, Read8(er_[p]));
                er_[p] += 1;
            }
            FlagsNZ(R8(lo), 8);
            break;
        }
        case 0x6E:
        case 0x6F: {  // mov.b / mov.w @(d:16,ERs),Rd and Rs,@(d:16,ERd)
            const bool word = b0 == 0x6F;
            const int p = (b1 >> 4) & 7;
            len = 4;
            // The signed 16-bit displacement is added to the full 32-bit register, then the result
            // is cut to 24 bits.
            const uint32_t a = (er_[p] + static_cast<uint32_t>(static_cast<int16_t>(Fetch16(2)))) & 0xFFFFFF;
            if (b1 & 0x80) {
                if (word) Write16(a, R16(lo)); else Write8(a, R8(lo));
            } else {
                if (word) SetR16(lo, Read16(a)); else SetR8(lo, Read8(a));
            }
            FlagsNZ(word ? R16(lo) : R8(lo), word ? 16 : 8);
            break;
        }
        case 0x73:  // btst #imm,Rd
            if (hi & 8) return unknown();
            ccr_ = static_cast<uint8_t>((ccr_ & ~kZ) | ((R8(lo) >> hi) & 1 ? 0 : kZ));
            break;
        case 0x79: {  // word operations with #imm:16
            len = 4;
            const uint16_t imm = Fetch16(2);
            switch (hi) {
                case 0: SetR16(lo, imm); FlagsNZ(imm, 16); break;
                case 1: SetR16(lo, static_cast<uint16_t>(Add(R16(lo), imm, 16))); break;
                // Case 2 is a compare: only the flags from Sub are kept.
                case 2: Sub(R16(lo), imm, 16); break;
                case 3: SetR16(lo, static_cast<uint16_t>(Sub(R16(lo), imm, 16))); break;
                case 4: SetR16(lo, R16(lo) | imm); FlagsNZ(R16(lo), 16); break;
                case 5: SetR16(lo, R16(lo) ^ imm); FlagsNZ(R16(lo), 16); break;
                case 6: SetR16(lo, R16(lo) & imm); FlagsNZ(R16(lo), 16); break;
                default: return unknown();
            }
            break;
        }
        case 0x7A: {  // long operations with #imm:32
            // The long immediate forms name an ER register, so lo must be below 8.
            if (lo >= 8) return unknown();
            len = 6;
            const uint32_t imm = Fetch32(2);
            switch (hi) {
                case 0: er_[lo] = imm; FlagsNZ(imm, 32); break;
                case 1: er_[lo] = Add(er_[lo], imm, 32); break;
                case 2: Sub(er_[lo], imm, 32); break;
                case 3: er_[lo] = Sub(er_[lo], imm, 32); break;
                case 4: er_[lo] |= imm; FlagsNZ(er_[lo], 32); break;
                case 5: er_[lo] ^= imm; FlagsNZ(er_[lo], 32); break;
                case 6: er_[lo] &= imm; FlagsNZ(er_[lo], 32); break;
                default: return unknown();
            }
            break;
        }
        case 0x7C:
        case 0x7D:  // bit operations on @ERd
            if ((b1 & 0x8F) != 0) return unknown();
            len = 4;
            // 7C (and 7E) may only carry btst (third byte 0x73), while 7D (and 7F) carry the bit
            // operations that write.
            if ((b0 == 0x7C) != (Fetch8(2) == 0x73)) return unknown();
            if (!bit_op(er_[(b1 >> 4) & 7] & 0xFFFFFF, Fetch8(2), Fetch8(3))) return false;
            break;
        case 0x7E:
        case 0x7F:  // bit operations on @aa:8
            len = 4;
            if ((b0 == 0x7E) != (Fetch8(2) == 0x73)) return unknown();
            // An 8-bit absolute address refers to the register page at 0xFFFF00 to 0xFFFFFF.
            if (!bit_op(0xFFFF00u | b1, Fetch8(2), Fetch8(3))) return false;
            break;
        default:
            // In the 2x and 3x forms, the register is the low nibble of b0 and b1 is the offset
            // into the register page.
            if (b0 >= 0x20 && b0 <= 0x2F) {  // mov.b @aa:8,Rd
                SetR8(b0 & 15, Read8(0xFFFF00u | b1));
                FlagsNZ(R8(b0 & 15), 8);
            } else if (b0 >= 0x30 && b0 <= 0x3F) {  // mov.b Rs,@aa:8
                Write8(0xFFFF00u | b1, R8(b0 & 15));
                FlagsNZ(R8(b0 & 15), 8);
            } else if (b0 >= 0x40 && b0 <= 0x4F) {  // Bcc d:8
                branch(Condition(b0 & 15), static_cast<int8_t>(b1));
            } else if (b0 >= 0x80) {  // byte operations with #imm:8
                const int r = b0 & 15;
                switch (b0 >> 4) {
                    case 0x8: SetR8(r, static_cast<uint8_t>(Add(R8(r), b1, 8))); break;
                    case 0xA: Sub(R8(r), b1, 8); break;
                    case 0xC: SetR8(r, R8(r) | b1); FlagsNZ(R8(r), 8); break;
                    case 0xD: SetR8(r, R8(r) ^ b1); FlagsNZ(R8(r), 8); break;
                    case 0xE: SetR8(r, R8(r) & b1); FlagsNZ(R8(r), 8); break;
                    case 0xF: SetR8(r, b1); FlagsNZ(b1, 8); break;
                    default: return unknown();
                }
            } else {
                return unknown();
            }
    }
    // If an access stopped the machine partway through, pc_ stays on this instruction, so the
    // fault address and a later look at pc_ both point to it.
    if (stopped_) return false;
    pc_ = jumped ? target : (at + len) & 0xFFFFFF;
    // Each instruction costs one state per 2-byte word, one per memory access and one more when it
    // jumps. For example, a 4-byte mov.w with a 16-bit address costs 2 + 1 = 3 states.
    Tick(static_cast<uint64_t>(len / 2) + step_states_ + (jumped ? 1 : 0));
    return true;
}

}  // namespace writeprograms_test
