// The checked-in images against their source and against a disassembler:
// regenerate.sh must reproduce them byte for byte, and h8300-hms-objdump
// must decode every byte as an instruction, find the start-up instructions
// at their offsets and see the same program in both builds.
// Skipped when binutils-h8300-hms is not installed (./run installs it).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "protocol/write_programs.h"
#include "tests/protocol/objdump.h"

namespace {

using namespace wptest;

constexpr int kPairSize = 8;
constexpr int kBehindPair = 50;
constexpr uint32_t kWorkEnd = 0xFFE3A2 + 4;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes ReadBytes(const fs::path& path) {
    const std::string text = ReadText(path);
    return {text.begin(), text.end()};
}

Bytes High() { return {HighRateWriteProgram, HighRateWriteProgram + kHighRateWriteProgramSize}; }
Bytes Low() { return {LowRateWriteProgram, LowRateWriteProgram + kLowRateWriteProgramSize}; }

// Every "0x..." number in an objdump text: where it is, its value, the
// character before it and whether ":24"/":32" follows.
struct HexNumber {
    size_t begin, end;
    uint32_t value;
    char before;
    std::string size_suffix;
};

std::vector<HexNumber> HexNumbers(const std::string& text) {
    std::vector<HexNumber> found;
    size_t at = 0;
    while ((at = text.find("0x", at)) != std::string::npos) {
        size_t end = at + 2;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == at + 2) {
            at = end;
            continue;
        }
        HexNumber n{at, end, static_cast<uint32_t>(std::stoul(text.substr(at + 2, end - at - 2), nullptr, 16)),
                    at > 0 ? text[at - 1] : ' ', ""};
        if (text.compare(end, 3, ":24") == 0 || text.compare(end, 3, ":32") == 0) n.size_suffix = text.substr(end, 3);
        found.push_back(n);
        at = end;
    }
    return found;
}

// Absolute program and work-area addresses among an instruction's operands
// (jump and call targets, @aa:32, #imm), not the targets objdump adds in
// parentheses to relative branches.
std::vector<uint32_t> AddressOperands(const std::string& text) {
    std::vector<uint32_t> found;
    for (const auto& n : HexNumbers(text))
        if ((n.before == '@' || n.before == '#') && n.value >= kLoad && n.value < 0xFFFF00) found.push_back(n.value);
    return found;
}

// A register (0xFFFFxx) reached through a 32-bit absolute operand.
bool HasAbsoluteRegisterOperand(const std::string& text) {
    for (const auto& n : HexNumbers(text))
        if (n.before == '@' && n.size_suffix == ":32" && n.value >= 0xFFFF00) return true;
    return false;
}

// The text with every address behind the pair 8 lower, as the low-rate
// build must show it.
std::string ShiftAddresses(const std::string& text) {
    std::string out;
    size_t last = 0;
    for (const auto& n : HexNumbers(text)) {
        out.append(text, last, n.begin - last);
        uint32_t v = n.value;
        if (v >= kLoad + kBehindPair && v < kWorkEnd) v -= kPairSize;
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
        out += buf;
        last = n.end;
    }
    out.append(text, last, std::string::npos);
    return out;
}

TEST(WriteProgramSource, ReassemblesToTheCheckedInImages) {
    if (!HaveTool("h8300-hms-as"))
        GTEST_SKIP() << "h8300-hms-as not installed (Debian package binutils-h8300-hms): cannot reassemble";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string out;
    const int rc = RunShell(std::string(AMPFLASH_SOURCE_DIR) + "/tools/writeprograms/regenerate.sh --out-dir " +
                           dir.path().string(),
                       &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(ReadBytes(dir.path() / "high.bin"), High());
    EXPECT_EQ(ReadBytes(dir.path() / "low.bin"), Low());
    // The generated source itself, so that a hand edit of the arrays shows.
    EXPECT_EQ(ReadText(dir.path() / "write_programs.cpp"),
              ReadText(fs::path(AMPFLASH_SOURCE_DIR) / "protocol" / "write_programs.cpp"));
}

class Disassembly : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveTool("h8300-hms-objdump"))
            GTEST_SKIP() << "h8300-hms-objdump not installed (Debian package binutils-h8300-hms): cannot decode";
        ASSERT_FALSE(dir.path().empty());
        high = Disassemble(High(), dir, "high");
        low = Disassemble(Low(), dir, "low");
    }
    TempDir dir;
    std::vector<Insn> high, low;
};

TEST_F(Disassembly, EveryByteIsAnInstruction) {
    for (const auto* image : {&high, &low}) {
        const size_t size = image == &high ? kHighRateWriteProgramSize : kLowRateWriteProgramSize;
        SCOPED_TRACE(image == &high ? "high-rate" : "low-rate");
        uint32_t expected_offset = 0;
        for (const auto& insn : *image) {
            EXPECT_EQ(insn.offset, expected_offset) << insn.text;
            EXPECT_EQ(insn.text.find(".word"), std::string::npos) << "offset " << insn.offset;
            EXPECT_EQ(insn.text.find(".byte"), std::string::npos) << "offset " << insn.offset;
            EXPECT_EQ(insn.text.find("(bad)"), std::string::npos) << "offset " << insn.offset;
            EXPECT_EQ(insn.text.find("unknown"), std::string::npos) << "offset " << insn.offset;
            expected_offset = insn.offset + static_cast<uint32_t>(insn.size);
        }
        EXPECT_EQ(expected_offset, size);
    }
}

// Behind the fixed start-up: error flags cleared, receiver and transmitter
// on, the two watchdog words, R6 cleared, and from offset 90 (82 in the
// low-rate build) the loop that waits for a received byte.
TEST_F(Disassembly, StartupInstructionsAtTheirOffsets) {
    const struct {
        uint32_t offset;  // in the high-rate image
        const char* text;
    } expected[] = {
        {42, "mov.b #0xf,r0l"},
        {44, "mov.b r0l,@0xffff89:32"},
        {60, "mov.b @er5,r0l"},   {62, "and.b #0xc7,r0l"},  {64, "mov.b r0l,@er5"},    // SSR bits 5..3 := 0
        {66, "mov.b @er6,r0l"},   {68, "or.b #0x30,r0l"},   {70, "mov.b r0l,@er6"},    // SCR bits 5, 4 := 1
        {72, "mov.w #0x5a00,r0"}, {76, "mov.w r0,@er3"},                               // watchdog counter
        {78, "mov.w #0xa56f,r0"}, {82, "mov.w r0,@er3"},                               // watchdog mode on
        {84, "sub.w r6,r6"},
        {90, "btst #0x6,@er5"},                                                        // RDRF
    };
    for (const auto* image : {&high, &low}) {
        const bool is_high = image == &high;
        SCOPED_TRACE(is_high ? "high-rate" : "low-rate");
        auto at = [&](uint32_t offset) -> std::string {
            for (const auto& insn : *image)
                if (insn.offset == offset) return insn.text;
            return "(no instruction starts here)";
        };
        for (const auto& e : expected) {
            if (e.offset < kBehindPair && e.offset >= kBehindPair - kPairSize && !is_high) continue;
            const uint32_t offset = is_high || e.offset < kBehindPair ? e.offset : e.offset - kPairSize;
            EXPECT_EQ(at(offset), e.text) << "offset " << offset;
        }
        // The loop: a conditional branch behind it comes back to the RDRF test.
        const uint32_t wait = is_high ? 90 : 90 - kPairSize;
        char target[32];
        std::snprintf(target, sizeof target, "(0x%x)", static_cast<unsigned>(kLoad + wait));
        bool loops = false;
        for (const auto& insn : *image)
            if (insn.offset > wait && insn.offset < wait + 16 && insn.text[0] == 'b' &&
                insn.text.find(target) != std::string::npos)
                loops = true;
        EXPECT_TRUE(loops) << "no branch back to " << target;
    }
}

TEST_F(Disassembly, LowRateBuildIsTheSameProgramEightBytesLower) {
    std::vector<const Insn*> behind_high, behind_low;
    for (const auto& insn : high)
        if (insn.offset >= kBehindPair) behind_high.push_back(&insn);
    for (const auto& insn : low)
        if (insn.offset >= kBehindPair - kPairSize) behind_low.push_back(&insn);
    ASSERT_EQ(behind_high.size(), behind_low.size());

    int operands = 0;
    for (size_t i = 0; i < behind_high.size(); ++i) {
        const Insn& h = *behind_high[i];
        const Insn& l = *behind_low[i];
        EXPECT_EQ(l.offset, h.offset - kPairSize);
        EXPECT_EQ(l.text, ShiftAddresses(h.text)) << "high-rate offset " << h.offset;
        for (uint32_t v : AddressOperands(h.text)) {
            ++operands;
            EXPECT_GE(v, kLoad + kBehindPair) << h.text;
            EXPECT_LT(v, kWorkEnd) << h.text;
        }
        // Registers are reached through pointers or short forms here, so
        // that nothing else differs between the builds.
        EXPECT_FALSE(HasAbsoluteRegisterOperand(h.text)) << h.text;
    }
    EXPECT_EQ(operands, 49);
}

}  // namespace
