// The simulated CPU's table of encodings against the GNU disassembler: every
// instruction of both write programs, and an instance of every row with its
// free bits drawn at random, must decode to the same length and read the
// same as h8300-hms-objdump writes it. And the table itself: no two rows may
// match the same bytes unless one is strictly more specific.
#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "amplifier/h8s_encodings.h"
#include "protocol/write_programs.h"
#include "tests/protocol/objdump.h"

namespace {

using amplifier::h8s::Encoding;
using amplifier::h8s::Encodings;
using namespace wptest;

// objdump's text with every run of blanks made one space, none at the ends.
std::string Normalised(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Compares our disassembly of `image` with objdump's, instruction by instruction.
void ExpectSameAsObjdump(const Bytes& image, const std::string& name) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::vector<Insn> theirs = Disassemble(image, dir, name);
    ASSERT_FALSE(theirs.empty());
    std::size_t at = 0;
    for (const Insn& insn : theirs) {
        ASSERT_EQ(insn.offset, at) << name << ": the instructions went out of step";
        int length = 0;
        const std::string ours = amplifier::h8s::Disassemble(image.data() + at, image.size() - at,
                                                             kLoad + static_cast<uint32_t>(at), &length);
        EXPECT_EQ(ours, Normalised(insn.text)) << name << " offset " << at;
        EXPECT_EQ(static_cast<std::size_t>(length), insn.size) << name << " offset " << at << ": " << insn.text;
        at += insn.size;
    }
    EXPECT_EQ(at, image.size());
}

TEST(DecoderTable, WriteProgramsReadAsObjdumpReadsThem) {
    if (!HaveTool("h8300-hms-objdump"))
        GTEST_SKIP() << "h8300-hms-objdump not installed (Debian package binutils-h8300-hms)";
    ExpectSameAsObjdump({HighRateWriteProgram, HighRateWriteProgram + kHighRateWriteProgramSize}, "high");
    ExpectSameAsObjdump({LowRateWriteProgram, LowRateWriteProgram + kLowRateWriteProgramSize}, "low");
}

// Each row three times, its free bits drawn at random (the same draw every
// run), one after another in one image.
TEST(DecoderTable, EveryRowReadsAsObjdumpReadsIt) {
    if (!HaveTool("h8300-hms-objdump"))
        GTEST_SKIP() << "h8300-hms-objdump not installed (Debian package binutils-h8300-hms)";
    std::mt19937_64 draw(20240611);
    Bytes image;
    for (int round = 0; round < 3; ++round) {
        for (const Encoding& e : Encodings()) {
            uint64_t bits = (draw() & ~e.mask) | e.match;
            // An odd displacement, which no assembler writes, objdump reads
            // as another instruction; the CPU drops its lowest bit.
            if (e.form == amplifier::h8s::Form::kDisp8) bits &= ~(uint64_t{1} << 48);
            if (e.form == amplifier::h8s::Form::kDisp16) bits &= ~(uint64_t{1} << 32);
            for (int i = 0; i < e.length; ++i) image.push_back(static_cast<uint8_t>(bits >> (56 - 8 * i)));
        }
    }
    ExpectSameAsObjdump(image, "rows");
}

TEST(DecoderTable, RowsAreWellFormedAndUnambiguous) {
    const auto rows = Encodings();
    ASSERT_GT(rows.size(), 100u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Encoding& a = rows[i];
        SCOPED_TRACE(std::string(a.mnemonic) + " row " + std::to_string(i));
        EXPECT_NE(a.handler, nullptr);
        EXPECT_GE(a.length, 2);
        EXPECT_EQ(a.length % 2, 0);
        EXPECT_LE(a.decide, a.length);
        EXPECT_EQ(a.match & ~a.mask, 0u);
        // The first word is always looked at in full or in part.
        EXPECT_NE(a.mask >> 48, 0u);
        // Its own fixed bits decode to it.
        uint8_t b[amplifier::h8s::kMaxLength] = {};
        for (int k = 0; k < amplifier::h8s::kMaxLength; ++k) b[k] = static_cast<uint8_t>(a.match >> (56 - 8 * k));
        EXPECT_EQ(amplifier::h8s::Decode(b, sizeof b), &a);
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            const Encoding& o = rows[j];
            const uint64_t both = a.mask & o.mask;
            if (((a.match ^ o.match) & both) != 0) continue;  // some fixed bit tells them apart
            // They can match the same bytes: fine only when one row's fixed
            // bits include all of the other's, and more.
            const bool a_within_o = (a.mask & o.mask) == a.mask && a.mask != o.mask;
            const bool o_within_a = (a.mask & o.mask) == o.mask && a.mask != o.mask;
            EXPECT_TRUE(a_within_o || o_within_a) << "rows " << i << " and " << j << " (" << o.mnemonic
                                                  << ") match the same bytes";
        }
    }
}

// Bytes that begin no row decode to nothing, and a row needs all its bytes.
TEST(DecoderTable, UnknownAndShortBytesDecodeToNothing) {
    const struct {
        Bytes bytes;
        const char* why;
    } cases[] = {
        {{0x00, 0x01}, "nop with a non-zero second byte"},
        {{0x9A, 0x12}, "addx, not executed"},
        {{0x10, 0x38}, "shll.l with ER8"},
        {{0x01, 0x00, 0x6B, 0x40, 0x12, 0x34}, "mov.l @aa form 4"},
        {{0x7C, 0x50, 0x70, 0x60}, "bset in the btst form"},
        {{0x6A, 0x10, 0x12, 0x34, 0x70, 0x60}, "bset in the @aa:16 btst form"},
        {{0x7A, 0x00, 0x00, 0x01}, "mov.l #imm cut short"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(amplifier::h8s::Decode(c.bytes.data(), c.bytes.size()), nullptr) << c.why;
        int length = 0;
        EXPECT_EQ(amplifier::h8s::Disassemble(c.bytes.data(), c.bytes.size(), kLoad, &length), "(no instruction)")
            << c.why;
        EXPECT_EQ(length, 2);
    }
}

}  // namespace
