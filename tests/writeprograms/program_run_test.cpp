// The write programs run on the test bench CPU (h8s_machine.h): blocks in,
// checksum replies out, units programmed in order, failures answered with a
// wrong reply, and the watchdog ending the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <vector>

#include "h8s_machine.h"
#include "protocol/WritePrograms.h"

namespace {

using writeprograms_test::H8sMachine;
using Bytes = std::vector<uint8_t>;
using Stop = H8sMachine::Stop;

constexpr uint8_t kSsrOrer = 0x20, kSsrFer = 0x10, kSsrPer = 0x08;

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

// One program on the bench, driven block by block as the tool does it.
class Bench {
public:
    explicit Bench(const Variant& v, H8sMachine::Options options = {})
        : v_(v), m(v.image.data(), v.image.size(), options) {}

    Stop Start() { return m.RunUntilWaiting(v_.wait_at); }
    // Sends `block`, runs until the program waits again, returns what it sent.
    Bytes Exchange(const Bytes& block) {
        m.Send(block);
        last_stop = m.RunUntilWaiting(v_.wait_at);
        return m.TakeTransmitted();
    }
    uint32_t BlockAddr() { return m.Read32(v_.block_addr); }
    uint16_t Failures() const { return static_cast<uint16_t>(m.reg(6)); }
    Bytes FlashAt(uint32_t address, size_t n) {
        return Bytes(m.flash().begin() + address, m.flash().begin() + address + n);
    }

    const Variant v_;
    H8sMachine m;
    Stop last_stop = Stop::kStateLimit;
};

class EachImage : public testing::TestWithParam<Variant> {};

INSTANTIATE_TEST_SUITE_P(WriteProgram, EachImage, testing::ValuesIn(AllVariants()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EachImage, SetsUpTheChannelAndWatchdogThenWaits) {
    Bench b(GetParam());
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    EXPECT_EQ(b.m.brr(), GetParam().brr_after);
    EXPECT_EQ(b.m.smr(), 0);
    EXPECT_EQ(b.m.scr(), 0x30);
    EXPECT_EQ(b.m.watchdog_control(), 0x6F);
    EXPECT_EQ(b.BlockAddr(), 0u);
    EXPECT_EQ(b.Failures(), 0);
    EXPECT_EQ(b.m.flcr(), 0);
    EXPECT_EQ(b.m.flkey(), 0);
    EXPECT_TRUE(b.m.TakeTransmitted().empty());
    EXPECT_TRUE(b.m.faults().empty()) << b.m.faults().front();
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
    std::vector<std::pair<uint32_t, uint8_t>> pulses;
    for (const auto& p : b.m.pulses()) pulses.emplace_back(p.unit, p.width);
    const std::vector<std::pair<uint32_t, uint8_t>> expected = {
        {0, 3}, {0, 1}, {32, 3}, {32, 1}, {64, 3}, {64, 1}};
    EXPECT_EQ(pulses, expected);
    EXPECT_EQ(b.Failures(), 0);
    EXPECT_EQ(b.m.flcr(), 0);
    EXPECT_TRUE(b.m.faults().empty()) << b.m.faults().front();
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
    b.m.PreloadReceivedByte(0xAA);
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    EXPECT_EQ(b.Exchange(Pattern(3)), Bytes{Reply(Pattern(3))});
    EXPECT_EQ(b.FlashAt(0, 32), Pattern(3));
}

// A unit whose first pulses do not take: the program verifies, pulses again
// with longer pulses after the sixth, and gives up after 32.
TEST(WriteProgramRun, RetriesAWeakUnit) {
    const std::vector<uint8_t> six_short(6, 3);
    const struct {
        int weak_pulses;
        std::vector<uint8_t> widths;  // FLPWR of every pulse on the unit
        bool programmed;
    } cases[] = {
        {2, {3, 3, 3, 1}, true},
        {5, {3, 3, 3, 3, 3, 3, 1}, true},
        {6, {3, 3, 3, 3, 3, 3, 20}, true},
        {31, [&] { auto w = six_short; w.resize(32, 20); return w; }(), true},
        {32, [&] { auto w = six_short; w.resize(32, 20); return w; }(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.weak_pulses << " pulses without effect");
        Bench b(High(0x0A));
        b.m.SetWeakUnit(32, c.weak_pulses);
        ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
        EXPECT_EQ(b.Exchange(Pattern(4)), Bytes{Reply(Pattern(4))});
        EXPECT_EQ(b.Exchange(Pattern(5)), Bytes{Reply(Pattern(5))});
        std::vector<uint8_t> widths;
        for (const auto& p : b.m.pulses())
            if (p.unit == 32) widths.push_back(p.width);
        EXPECT_EQ(widths, c.widths);
        EXPECT_EQ(b.FlashAt(32, 32), c.programmed ? Pattern(5) : Filled(0xFF));
        // The next block tells the tool: its reply is right only if the unit
        // was written.
        const uint8_t next = Reply(Pattern(6));
        EXPECT_EQ(b.Exchange(Pattern(6)), Bytes{c.programmed ? next : static_cast<uint8_t>(next ^ 0xFF)});
        EXPECT_EQ(b.Failures(), c.programmed ? 0 : 0x08);
        EXPECT_EQ(b.FlashAt(64, 32), c.programmed ? Pattern(6) : Filled(0xFF));
        EXPECT_TRUE(b.m.faults().empty()) << b.m.faults().front();
    }
}

// Each failure stops programming for good and makes every later reply wrong
// (the plain reply XOR 0xFF); BlockAddr stays at the unit that failed.
TEST(WriteProgramRun, FailuresStopProgrammingAndSpoilTheReplies) {
    const struct {
        const char* what;
        std::function<void(Bench&)> arrange;
        H8sMachine::Options options;
        int failing_block;  // the block whose unit fails (-1: before the first)
        uint16_t flag;
    } cases[] = {
        {"cell already programmed", [](Bench& b) { b.m.flash()[32 + 7] = 0x00; }, {}, 1, 0x04},
        {"controller stays busy", nullptr, {.busy_stuck = true}, 0, 0x10},
        {"pulse refused", nullptr, {.refuse_pulses = true}, 0, 0x20},
        {"reads back wrong", [](Bench& b) { b.m.SetReadDisturb(32 + 3, 0x10); }, {}, 1, 0x40},
        {"write enable input low", nullptr, {.fwe = false}, -1, 0x80},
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
        EXPECT_EQ(b.m.flcr() & 0x05, 0) << "SWE or PV left on";  // P stays while a pulse hangs
        EXPECT_EQ(b.m.flkey(), 0);
    }
}

TEST(WriteProgramRun, RefusesAUnitBeyondTheFlash) {
    Bench b(High(0x0F), {.flash_kb = 1});  // 32 units
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    for (int k = 0; k < 32; ++k) ASSERT_EQ(b.Exchange(Pattern(k)), Bytes{Reply(Pattern(k))}) << "block " << k;
    EXPECT_EQ(b.Exchange(Pattern(40)), Bytes{Reply(Pattern(40))});  // unit 1024: answered, then refused
    EXPECT_EQ(b.Exchange(Filled(0xFF)), Bytes{static_cast<uint8_t>(0x20 ^ 0xFF)});
    EXPECT_EQ(b.Failures(), 0x02);
    EXPECT_EQ(b.BlockAddr(), 1024u);
    EXPECT_EQ(b.FlashAt(31 * 32, 32), Pattern(31));
    EXPECT_TRUE(b.m.faults().empty()) << b.m.faults().front();
}

// A damaged byte spoils its own block: the reply is wrong, nothing of it is
// programmed, and reception goes on.
TEST(WriteProgramRun, ReceiveErrorSpoilsTheBlock) {
    for (uint8_t flag : {kSsrPer, kSsrFer, kSsrOrer}) {
        SCOPED_TRACE(testing::Message() << "SSR error bits 0x" << std::hex << int{flag});
        Bench b(High(0x0F));
        ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
        ASSERT_EQ(b.Exchange(Pattern(20)), Bytes{Reply(Pattern(20))});
        const Bytes block = Pattern(21);
        b.m.Send(Bytes(block.begin(), block.begin() + 10));
        b.m.SendReceiveError(flag, 0x55);
        EXPECT_EQ(b.Exchange(Bytes(block.begin() + 10, block.end())), Bytes{static_cast<uint8_t>(Reply(block) ^ 0xFF)});
        EXPECT_EQ(b.Failures(), 0x01);
        EXPECT_EQ(b.FlashAt(0, 32), Pattern(20));
        EXPECT_EQ(b.FlashAt(32, 32), Filled(0xFF));
        EXPECT_EQ(b.BlockAddr(), 32u);
    }
}

TEST(WriteProgramRun, LineBreakResetsTheCpuAtOnce) {
    Bench b(Low());
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    b.m.Send(Bytes(5, 0x11));
    ASSERT_EQ(b.m.RunUntilWaiting(b.v_.wait_at), Stop::kWaitingForByte);
    const uint64_t at_break = b.m.states();
    b.m.SendReceiveError(kSsrFer, 0x00);
    EXPECT_EQ(b.m.RunFor(H8sMachine::kStatesPerSecond), Stop::kReset);
    // The counter was set to its last count: the next count overflows.
    EXPECT_LE(b.m.states() - at_break, H8sMachine::kStatesPerWatchdogCount + 2048);
    EXPECT_TRUE(b.m.TakeTransmitted().empty());
    EXPECT_TRUE(b.m.pulses().empty());
}

// Every byte restarts the watchdog; once the bytes stop, it resets the CPU
// after 255 to 256 counts (1.700 s to 1.707 s).
TEST(WriteProgramRun, WatchdogEndsTheProgramAfterTheLastByte) {
    Bench b(High(0x0A));
    ASSERT_EQ(b.Start(), Stop::kWaitingForByte);
    const uint64_t gap = H8sMachine::kStatesPerSecond * 3 / 2;  // 1.5 s, less than the watchdog's time
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(b.Exchange(Pattern(30 + k)), Bytes{Reply(Pattern(30 + k))});
        ASSERT_EQ(b.m.RunFor(gap), Stop::kStateLimit) << "reset while the blocks still came";
    }
    ASSERT_EQ(b.Exchange(Filled(0xFF)), Bytes{0x20});
    const uint64_t last_byte = b.m.last_watchdog_clear();
    ASSERT_EQ(b.m.RunFor(2 * H8sMachine::kStatesPerSecond), Stop::kReset);
    const uint64_t elapsed = b.m.states() - last_byte;
    EXPECT_GE(elapsed, 255 * H8sMachine::kStatesPerWatchdogCount);
    EXPECT_LE(elapsed, 256 * H8sMachine::kStatesPerWatchdogCount + 64);
    const double seconds = static_cast<double>(elapsed) / H8sMachine::kStatesPerSecond;
    EXPECT_NEAR(seconds, 1.70, 0.01);
    EXPECT_EQ(b.FlashAt(0, 32), Pattern(30));
    EXPECT_EQ(b.FlashAt(32, 32), Pattern(31));
}

}  // namespace
