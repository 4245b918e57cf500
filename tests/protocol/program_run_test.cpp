// The write programs run on the amplifier's CPU (amplifier/h8s_chip.h):
// blocks in, checksum replies out, units programmed in order, failures
// answered with a wrong reply, and the watchdog ending the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "amplifier/h8s_chip.h"
#include "amplifier/line.h"
#include "protocol/write_programs.h"

namespace {

using amplifier::FlashController;
using amplifier::H8sChip;
using amplifier::States;
using Bytes = std::vector<uint8_t>;

constexpr States kStatesPerSecond = amplifier::kCpuClockHz;
constexpr States kStatesPerWatchdogCount = 131072;
// RAM as the program finds it around its image: not zero, so that a read
// before a write shows.
constexpr uint8_t kRamFill = 0xCD;

// The high-rate image with the bit-rate value the tool would put in, or the
// low-rate image; where each waits for a byte and keeps its variable.
struct Variant {
    const char* name;
    Bytes image;
    uint8_t brr_after;    // with the boot ROM's BRR 31 (19200 bps)
    uint32_t wait_at;     // the receive loop
    uint32_t block_addr;  // the variable
};

Variant High(uint8_t rate_value) {
    Bytes image(HighRateWriteProgram, HighRateWriteProgram + kHighRateWriteProgramSize);
    image[kBitRateByteOffset] = rate_value;
    return {rate_value == 10 ? "high_57600" : "high_38400", image, rate_value, 0xFFE080 + 90, 0xFFE3A2};
}

Variant Low() {
    return {"low", Bytes(LowRateWriteProgram, LowRateWriteProgram + kLowRateWriteProgramSize), 31,
            0xFFE080 + 82, 0xFFE39A};
}

std::vector<Variant> AllVariants() { return {High(0x0F), High(0x0A), Low()}; }

uint8_t Reply(const Bytes& block) {
    const unsigned sum = std::accumulate(block.begin(), block.end(), 0u);
    return static_cast<uint8_t>((256 - sum % 256) % 256);
}

Bytes Pattern(int seed) {
    Bytes b(32);
    for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(i * 37 + seed * 101 + 5);
    return b;
}

Bytes Filled(uint8_t v) { return Bytes(32, v); }

struct Options {
    size_t flash_kb = 64;
    FlashController::Cells cells;
};

enum class Stop { kWaitingForByte, kReset, kStopped, kStateLimit };

// One program on the CPU at the boot rate of 19200 bps, driven byte by byte:
// each byte arrives once the program has taken the one before, so that the
// line never overruns unless a test makes it.
class Bench {
public:
    explicit Bench(const Variant& v, Options options = {})
        : v_(v),
          ram_(H8sChip::kRamSize, kRamFill),
          flash_(options.flash_kb * 1024, 0xFF) {
        std::copy(v.image.begin(), v.image.end(), ram_.begin() + (H8sChip::kLoadAddress - H8sChip::kRamStart));
        setup_.flash = std::move(options.cells);
    }

    H8sChip& m() {
        if (!chip_) chip_ = std::make_unique<H8sChip>(ram_, flash_, setup_);
        return *chip_;
    }
    std::vector<uint8_t>& flash() { return flash_; }

    Stop Start() { return RunUntilWaiting(); }
    // Runs until the program polls the receiver again with nothing to take.
    Stop RunUntilWaiting(States max_states = 50'000'000) {
        const States limit = m().states() + max_states;
        for (;;) {
            if (m().waiting_in() == v_.wait_at) return Stop::kWaitingForByte;
            if (m().RunUntil(m().states() + 16) == H8sChip::Stop::kReset) return Stop::kReset;
            if (m().stopped()) return Stop::kStopped;
            if (m().states() >= limit) return Stop::kStateLimit;
        }
    }
    Stop RunFor(States states) {
        if (m().RunUntil(m().states() + states) == H8sChip::Stop::kReset) return Stop::kReset;
        return m().stopped() ? Stop::kStopped : Stop::kStateLimit;
    }
    void Send(const Bytes& bytes) {
        for (uint8_t b : bytes) {
            ASSERT_EQ(m().Receive(b, false), amplifier::SerialChannel::Received::kTaken);
            last_stop = RunUntilWaiting();
            last_byte_at = m().states();
        }
    }
    // Sends `block` and returns what the program sent meanwhile, once its
    // transmitter is done.
    Bytes Exchange(const Bytes& block) {
        Send(block);
        for (States next; (next = m().serial().NextChange(m().states())) != amplifier::kNoState;)
            if (m().RunUntil(next + 1) == H8sChip::Stop::kReset) break;
        return TakeTransmitted();
    }
    Bytes TakeTransmitted() {
        Bytes out;
        for (const auto& s : m().serial().sent()) out.push_back(s.byte);
        m().serial().sent().clear();
        return out;
    }
    uint32_t BlockAddr() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | m().ram_at(v_.block_addr + i);
        return v;
    }
    uint16_t Failures() { return static_cast<uint16_t>(m().reg(6)); }
    Bytes FlashAt(uint32_t address, size_t n) { return Bytes(flash_.begin() + address, flash_.begin() + address + n); }
    std::vector<std::pair<uint32_t, uint8_t>> Pulses() {
        std::vector<std::pair<uint32_t, uint8_t>> p;
        for (const auto& pulse : m().flash().pulses()) p.emplace_back(pulse.unit, pulse.width);
        return p;
    }

    const Variant v_;
    Stop last_stop = Stop::kStateLimit;
    States last_byte_at = 0;

private:
    std::vector<uint8_t> ram_;
    std::vector<uint8_t> flash_;
    H8sChip::Setup setup_;
    std::unique_ptr<H8sChip> chip_;
};

class EachImage : public testing::TestWithParam<Variant> {};

INSTANTIATE_TEST_SUITE_P(WriteProgram, EachImage, testing::ValuesIn(AllVariants()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EachImage, SetsUpTheChannelAndWatchdogThenWaits) {
    Bench b(GetParam());
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    EXPECT_EQ(b.m().serial().brr(), GetParam().brr_after);
    EXPECT_EQ(b.m().serial().smr(), 0);
    EXPECT_EQ(b.m().serial().scr(), 0x30);
    EXPECT_EQ(b.m().watchdog().control(), 0x6F);
    EXPECT_EQ(b.BlockAddr(), 0u);
    EXPECT_EQ(b.Failures(), 0);
    EXPECT_EQ(b.m().flash().flcr(), 0);
    EXPECT_EQ(b.m().flash().flkey(), 0);
    EXPECT_TRUE(b.TakeTransmitted().empty());
}

// A 70-byte section: two full blocks, one with 6 bytes and 26 bytes 0xFF,
// then the all-0xFF block, as the tool sends it.
TEST_P(EachImage, ProgramsASectionBlockByBlock) {
    Bench b(GetParam());
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    Bytes third = Filled(0xFF);
    for (int i = 0; i < 6; ++i) third[i] = static_cast<uint8_t>(0xA0 + i);
    const std::vector<Bytes> blocks = {Pattern(1), Pattern(2), third, Filled(0xFF)};

    for (size_t k = 0; k < blocks.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "block " << k);
        EXPECT_EQ(b.Exchange(blocks[k]), Bytes{Reply(blocks[k])});
        EXPECT_EQ(b.last_stop, Stop::kWaitingForByte);
        EXPECT_EQ(b.BlockAddr(), 32u * (k + 1));
    }
    for (size_t k = 0; k < blocks.size(); ++k) EXPECT_EQ(b.FlashAt(32 * k, 32), blocks[k]) << "unit " << k;
    EXPECT_EQ(b.FlashAt(128, 64), Bytes(64, 0xFF));

    // One 30 us pulse and the additional 10 us pulse per unit with data; the
    // all-0xFF unit needs none.
    const std::vector<std::pair<uint32_t, uint8_t>> expected = {{0, 3}, {0, 1}, {32, 3}, {32, 1}, {64, 3}, {64, 1}};
    EXPECT_EQ(b.Pulses(), expected);
    EXPECT_EQ(b.Failures(), 0);
    EXPECT_EQ(b.m().flash().flcr(), 0);
}

TEST(WriteProgramRun, ReplyIsTheNegatedSum) {
    Bytes one = Filled(0x00);
    one[31] = 0x01;
    Bytes ramp(32);
    std::iota(ramp.begin(), ramp.end(), 0);  // sum 496
    Bytes half(32, 0x00);
    half[0] = 0x80;
    const struct {
        Bytes block;
        uint8_t reply;
    } cases[] = {
        {Filled(0x00), 0x00}, {Filled(0xFF), 0x20}, {one, 0xFF}, {ramp, 0x10}, {half, 0x80},
    };
    Bench b(Low());
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    for (const auto& c : cases) EXPECT_EQ(b.Exchange(c.block), Bytes{c.reply});
    EXPECT_EQ(b.Failures(), 0);
    EXPECT_EQ(b.FlashAt(0, 32), Filled(0x00));
}

TEST(WriteProgramRun, DropsAByteLeftInTheReceiver) {
    Bench b(High(0x0F));
    b.m().Receive(0xAA, false);
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    EXPECT_EQ(b.Exchange(Pattern(3)), Bytes{Reply(Pattern(3))});
    EXPECT_EQ(b.FlashAt(0, 32), Pattern(3));
}

// A unit whose first pulses do not take: the program verifies, pulses again
// with longer pulses after the sixth, and gives up after 32.
TEST(WriteProgramRun, RetriesAWeakUnit) {
    const std::vector<uint8_t> six_short(6, 3);
    const struct {
        int pulses_needed;
        std::vector<uint8_t> widths;  // FLPWR of every pulse on the unit
        bool programmed;
    } cases[] = {
        {3, {3, 3, 3, 1}, true},
        {6, {3, 3, 3, 3, 3, 3, 1}, true},
        {7, {3, 3, 3, 3, 3, 3, 20}, true},
        {32, [&] { auto w = six_short; w.resize(32, 20); return w; }(), true},
        {33, [&] { auto w = six_short; w.resize(32, 20); return w; }(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "a unit that needs " << c.pulses_needed << " pulses");
        Options o;
        o.cells.pulses_needed[32] = c.pulses_needed;
        Bench b(High(0x0A), o);
        ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
        EXPECT_EQ(b.Exchange(Pattern(4)), Bytes{Reply(Pattern(4))});
        EXPECT_EQ(b.Exchange(Pattern(5)), Bytes{Reply(Pattern(5))});
        std::vector<uint8_t> widths;
        for (const auto& [unit, width] : b.Pulses())
            if (unit == 32) widths.push_back(width);
        EXPECT_EQ(widths, c.widths);
        EXPECT_EQ(b.FlashAt(32, 32), c.programmed ? Pattern(5) : Filled(0xFF));
        // The next block tells the tool: its reply is right only if the unit
        // was written.
        const uint8_t next = Reply(Pattern(6));
        EXPECT_EQ(b.Exchange(Pattern(6)), Bytes{c.programmed ? next : static_cast<uint8_t>(next ^ 0xFF)});
        EXPECT_EQ(b.Failures(), c.programmed ? 0 : 0x08);
        EXPECT_EQ(b.FlashAt(64, 32), c.programmed ? Pattern(6) : Filled(0xFF));
    }
}

// Each failure stops programming for good and makes every later reply wrong
// (the plain reply XOR 0xFF); BlockAddr stays at the unit that failed.
TEST(WriteProgramRun, FailuresStopProgrammingAndSpoilTheReplies) {
    auto with = [](auto change) {
        Options o;
        change(o.cells);
        return o;
    };
    const struct {
        const char* what;
        std::function<void(Bench&)> arrange;
        Options options;
        int failing_block;  // the block whose unit fails (-1: before the first)
        uint16_t flag;
    } cases[] = {
        {"cell already programmed", [](Bench& b) { b.flash()[32 + 7] = 0x00; }, {}, 1, 0x04},
        {"controller stays busy", nullptr, with([](auto& c) { c.busy_stuck = true; }), 0, 0x10},
        {"pulse refused", nullptr, with([](auto& c) { c.refuse_pulses = true; }), 0, 0x20},
        {"reads back wrong", nullptr, with([](auto& c) { c.read_disturb[32 + 3] = 0x10; }), 1, 0x40},
        {"write enable input low", nullptr, with([](auto& c) { c.fwe = false; }), -1, 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b(Low(), c.options);
        if (c.arrange) c.arrange(b);
        const Bytes before = b.FlashAt(0, 128);
        ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
        for (int k = 0; k < 4; ++k) {
            const Bytes block = Pattern(10 + k);
            const bool spoilt = k > c.failing_block;
            EXPECT_EQ(b.Exchange(block), Bytes{static_cast<uint8_t>(Reply(block) ^ (spoilt ? 0xFF : 0))})
                << "block " << k;
            EXPECT_EQ(b.last_stop, Stop::kWaitingForByte);
        }
        EXPECT_EQ(b.Failures(), c.flag);
        const uint32_t failed_unit = c.failing_block < 0 ? 0 : 32u * c.failing_block;
        EXPECT_EQ(b.BlockAddr(), failed_unit);
        for (int k = 0; k < 4; ++k) {
            const Bytes expected =
                k < c.failing_block ? Pattern(10 + k) : Bytes(before.begin() + 32 * k, before.begin() + 32 * k + 32);
            if (c.flag == 0x40 && k == c.failing_block) continue;  // programmed, but does not read back
            EXPECT_EQ(b.FlashAt(32 * k, 32), expected) << "unit " << k;
        }
        EXPECT_EQ(b.m().flash().flcr() & 0x05, 0) << "SWE or PV left on";  // P stays while a pulse hangs
        EXPECT_EQ(b.m().flash().flkey(), 0);
    }
}

TEST(WriteProgramRun, RefusesAUnitBeyondTheFlash) {
    Bench b(High(0x0F), {.flash_kb = 1, .cells = {}});  // 32 units
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    for (int k = 0; k < 32; ++k) ASSERT_EQ(b.Exchange(Pattern(k)), Bytes{Reply(Pattern(k))}) << "block " << k;
    EXPECT_EQ(b.Exchange(Pattern(40)), Bytes{Reply(Pattern(40))});  // unit 1024: answered, then refused
    EXPECT_EQ(b.Exchange(Filled(0xFF)), Bytes{static_cast<uint8_t>(0x20 ^ 0xFF)});
    EXPECT_EQ(b.Failures(), 0x02);
    EXPECT_EQ(b.BlockAddr(), 1024u);
    EXPECT_EQ(b.FlashAt(31 * 32, 32), Pattern(31));
}

// A damaged byte spoils its own block: the reply is wrong, nothing of it is
// programmed, and reception goes on. A framing error drops the damaged byte;
// an overrun (two bytes before the program could take the first) the second.
TEST(WriteProgramRun, ReceiveErrorSpoilsTheBlock) {
    for (const bool overrun : {false, true}) {
        SCOPED_TRACE(overrun ? "overrun" : "framing error");
        Bench b(High(0x0F));
        ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
        ASSERT_EQ(b.Exchange(Pattern(20)), Bytes{Reply(Pattern(20))});
        const Bytes block = Pattern(21);
        b.Send(Bytes(block.begin(), block.begin() + 10));
        if (overrun) {
            EXPECT_EQ(b.m().Receive(block[10], false), amplifier::SerialChannel::Received::kTaken);
            EXPECT_EQ(b.m().Receive(0x55, false), amplifier::SerialChannel::Received::kOverrun);
        } else {
            EXPECT_EQ(b.m().Receive(0x55, true), amplifier::SerialChannel::Received::kTaken);
        }
        ASSERT_EQ(b.RunUntilWaiting(), Stop::kWaitingForByte);
        const Bytes rest(block.begin() + (overrun ? 11 : 10), block.end());
        EXPECT_EQ(b.Exchange(rest), Bytes{static_cast<uint8_t>(Reply(block) ^ 0xFF)});
        EXPECT_EQ(b.Failures(), 0x01);
        EXPECT_EQ(b.FlashAt(0, 32), Pattern(20));
        EXPECT_EQ(b.FlashAt(32, 32), Filled(0xFF));
        EXPECT_EQ(b.BlockAddr(), 32u);
    }
}

// A break is a framing error with a 0x00: the program lets the watchdog reset
// the CPU within one count.
TEST(WriteProgramRun, LineBreakResetsTheCpuAtOnce) {
    Bench b(Low());
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    b.Send(Bytes(5, 0x11));
    const States at_break = b.m().states();
    b.m().Receive(0x00, true);
    EXPECT_EQ(b.RunFor(kStatesPerSecond), Stop::kReset);
    // The counter was set to its last count: the next count overflows.
    EXPECT_LE(b.m().reset_state() - at_break, kStatesPerWatchdogCount + 2048);
    EXPECT_TRUE(b.TakeTransmitted().empty());
    EXPECT_TRUE(b.Pulses().empty());
}

// Every byte restarts the watchdog; once the bytes stop, it resets the CPU
// after 255 to 256 counts (1.700 s to 1.707 s).
TEST(WriteProgramRun, WatchdogEndsTheProgramAfterTheLastByte) {
    Bench b(High(0x0A));
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    const States gap = kStatesPerSecond * 3 / 2;  // 1.5 s, less than the watchdog's time
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(b.Exchange(Pattern(30 + k)), Bytes{Reply(Pattern(30 + k))});
        ASSERT_EQ(b.RunFor(gap), Stop::kStateLimit) << "reset while the blocks still came";
    }
    ASSERT_EQ(b.Exchange(Filled(0xFF)), Bytes{0x20});
    const States last_byte = b.last_byte_at;
    ASSERT_EQ(b.RunFor(2 * kStatesPerSecond), Stop::kReset);
    const States elapsed = b.m().reset_state() - last_byte;
    EXPECT_GE(elapsed, 255 * kStatesPerWatchdogCount);
    EXPECT_LE(elapsed, 256 * kStatesPerWatchdogCount);
    EXPECT_NEAR(static_cast<double>(elapsed) / kStatesPerSecond, 1.70, 0.01);
    EXPECT_EQ(b.FlashAt(0, 32), Pattern(30));
    EXPECT_EQ(b.FlashAt(32, 32), Pattern(31));
}

}  // namespace

namespace {

// The program's run does not depend on how its time is cut into calls: the
// same bytes arriving at the same states give the same replies at the same
// states, the same flash and the same reset, whether the CPU is run in one
// step per arrival or in slices of a few states (where its waiting loops are
// skipped through or stepped through). And a call never returns with a
// change of a device already due (a caller waiting on it would wait forever).
TEST(WriteProgramRun, RunIsTheSameHoweverTimeIsCut) {
    struct Outcome {
        std::vector<std::pair<States, uint8_t>> sent;
        Bytes flash;
        States reset;
    };
    auto run = [](States slice) {
        Bench b(High(0x0A));
        const States byte = amplifier::StatesOf(amplifier::ByteTime(57600));
        Outcome o;
        auto advance_to = [&](States to, States step) {
            while (b.m().states() < to) {
                const States next = step ? std::min(to, b.m().states() + step) : to;
                if (b.m().RunUntil(next) == H8sChip::Stop::kReset) return false;
                const States wake = b.m().NextWake();
                EXPECT_TRUE(wake == amplifier::kNoState || wake >= b.m().states());
                if (b.m().waiting()) {
                    EXPECT_GT(wake, b.m().states()) << "a change left due";
                }
            }
            return true;
        };
        States t = 2000;
        for (int k = 0; k < 6; ++k) {
            const Bytes block = k == 5 ? Filled(0xFF) : Pattern(k);
            for (uint8_t v : block) {
                t += byte;
                if (!advance_to(t, slice)) break;
                b.m().Receive(v, false);
            }
            t += 3 * byte;  // the reply, and the host's turn-around
        }
        advance_to(t + 2 * kStatesPerSecond, slice ? slice * 1000 : 0);  // the watchdog
        for (const auto& s : b.m().serial().sent()) o.sent.emplace_back(s.start, s.byte);
        o.flash = b.FlashAt(0, 256);
        o.reset = b.m().reset_state();
        return o;
    };
    const Outcome whole = run(0);
    ASSERT_EQ(whole.sent.size(), 6u);
    EXPECT_NE(whole.reset, amplifier::kNoState);
    for (States slice : {1, 7, 50, 1000}) {
        SCOPED_TRACE(testing::Message() << "slices of " << slice << " states");
        const Outcome o = run(slice);
        EXPECT_EQ(o.sent, whole.sent);
        EXPECT_EQ(o.flash, whole.flash);
        EXPECT_EQ(o.reset, whole.reset);
    }
}

}  // namespace
