// The two write program images as checked in: sizes, the fixed start-up
// bytes, the bit-rate byte, and the relation between the two builds (the
// low-rate image is the high-rate one without the bit-rate pair, with every
// absolute address operand behind the pair 8 lower).
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "protocol/write_programs.h"

namespace {

constexpr uint32_t kLoad = 0xFFE080;
constexpr int kPairOffset = 42;  // mov.b #rate,r0l ; mov.b r0l,@BRR:32
constexpr int kPairSize = 8;
constexpr int kBehindPair = kPairOffset + kPairSize;
constexpr int kAddressOperands = 49;

// Offsets 0 to 59 of the high-rate image, instruction by instruction.
const std::vector<uint8_t> kStartup = {
    0x7A, 0x07, 0x00, 0xFF, 0xF0, 0x00,              // 0  ER7 := 0xFFF000
    0x7A, 0x03, 0x00, 0xFF, 0xFF, 0xA8,              // 6  ER3 := 0xFFFFA8
    0x7A, 0x05, 0x00, 0xFF, 0xFF, 0x8C,              // 12 ER5 := 0xFFFF8C (SSR)
    0x6A, 0x38, 0x00, 0xFF, 0xFF, 0x87, 0x72, 0x60,  // 18 bit 6 of 0xFFFF87 := 0
    0x7A, 0x06, 0x00, 0xFF, 0xFF, 0x8A,              // 26 ER6 := 0xFFFF8A (SCR)
    0x18, 0x88,                                      // 32 R0L := 0
    0x68, 0xE8,                                      // 34 SCR := 0
    0x6A, 0xA8, 0x00, 0xFF, 0xFF, 0x88,              // 36 SMR := 0
    0xF8, 0x0F,                                      // 42 R0L := bit-rate value
    0x6A, 0xA8, 0x00, 0xFF, 0xFF, 0x89,              // 44 BRR := R0L
    0x1A, 0x80,                                      // 50 ER0 := 0
    0x01, 0x00, 0x6B, 0xA0, 0x00, 0xFF, 0xE3, 0xA2,  // 52 (0xFFE3A2) := ER0
};

std::vector<uint8_t> High() {
    return {HighRateWriteProgram, HighRateWriteProgram + kHighRateWriteProgramSize};
}
std::vector<uint8_t> Low() {
    return {LowRateWriteProgram, LowRateWriteProgram + kLowRateWriteProgramSize};
}

uint32_t Be24(const std::vector<uint8_t>& bytes, size_t end) {
    return uint32_t{bytes[end - 3]} << 16 | uint32_t{bytes[end - 2]} << 8 | bytes[end - 1];
}

struct Operand {
    size_t end;       // offset behind the operand's last byte, in the high-rate image
    uint32_t high;    // its value there
    uint32_t low;     // the value at the same place in the low-rate image
};

// Where the two images differ behind the pair: each run of differing bytes
// ends with the low byte of an address operand (subtracting 8 always changes
// the low byte, and a borrow only reaches the bytes above it).
std::vector<Operand> DifferingOperands(const std::vector<uint8_t>& high, const std::vector<uint8_t>& low) {
    std::vector<Operand> found;
    size_t i = kBehindPair;
    while (i < high.size()) {
        if (high[i] == low[i - kPairSize]) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < high.size() && high[end] != low[end - kPairSize]) ++end;
        std::vector<uint8_t> shifted(low.begin() + (end - 3 - kPairSize), low.begin() + (end - kPairSize));
        found.push_back({end, Be24(high, end), Be24(shifted, 3)});
        i = end;
    }
    return found;
}

TEST(WriteProgramImages, SizesAndHeaderConstants) {
    EXPECT_EQ(sizeof HighRateWriteProgram, 738u);
    EXPECT_EQ(sizeof LowRateWriteProgram, 730u);
    EXPECT_EQ(kHighRateWriteProgramSize - kLowRateWriteProgramSize, kPairSize);
    EXPECT_EQ(kBitRateByteOffset, 43);
}

TEST(WriteProgramImages, HighRateStartupBytesAreTheFixedOnes) {
    const auto high = High();
    ASSERT_EQ(kStartup.size(), 60u);
    for (size_t i = 0; i < kStartup.size(); ++i) EXPECT_EQ(high[i], kStartup[i]) << "offset " << i;
}

TEST(WriteProgramImages, BitRateByte) {
    EXPECT_EQ(HighRateWriteProgram[kBitRateByteOffset], 0x0F);  // 38400 bps as stored
    EXPECT_EQ(LowRateWriteProgram[kBitRateByteOffset], 0x80);
    // In the low-rate image it is the second byte of sub.l er0,er0, which
    // follows the start-up bytes directly.
    EXPECT_EQ(LowRateWriteProgram[42], 0x1A);
}

TEST(WriteProgramImages, LowRateIsHighRateWithoutThePair) {
    const auto high = High(), low = Low();
    for (int i = 0; i < kPairOffset; ++i) EXPECT_EQ(low[i], high[i]) << "offset " << i;

    const auto operands = DifferingOperands(high, low);
    EXPECT_EQ(operands.size(), static_cast<size_t>(kAddressOperands));
    const uint32_t behind_pair = kLoad + kBehindPair;
    const uint32_t work_end = 0xFFE3A2 + 4;
    std::set<uint32_t> targets;
    for (const auto& op : operands) {
        SCOPED_TRACE(testing::Message() << "operand ending at offset " << op.end);
        EXPECT_EQ(op.high - op.low, 8u);
        EXPECT_GE(op.high, behind_pair);
        EXPECT_LT(op.high, work_end);
        targets.insert(op.high);
    }
    // The two work areas and the variable are among the operands.
    EXPECT_TRUE(targets.count(0xFFE362));
    EXPECT_TRUE(targets.count(0xFFE382));
    EXPECT_TRUE(targets.count(0xFFE3A2));
    // Every byte that is not part of such an operand is equal.
    std::vector<bool> in_operand(high.size(), false);
    for (const auto& op : operands)
        for (size_t k = op.end - 3; k < op.end; ++k) in_operand[k] = true;
    for (size_t i = kBehindPair; i < high.size(); ++i)
        if (!in_operand[i]) {
            EXPECT_EQ(low[i - kPairSize], high[i]) << "offset " << i;
        }
}

TEST(WriteProgramImages, WorkAreasLieDirectlyBehindEachImage) {
    EXPECT_EQ(kLoad + kHighRateWriteProgramSize, 0xFFE362u);
    EXPECT_EQ(kLoad + kLowRateWriteProgramSize, 0xFFE35Au);
    // The start-up clears the variable at 0xFFE3A2 (0xFFE39A in the low-rate
    // image): the store right behind the pair.
    EXPECT_EQ(Be24(High(), 60), 0xFFE3A2u);
    EXPECT_EQ(Be24(Low(), 52), 0xFFE39Au);
}

}  // namespace
