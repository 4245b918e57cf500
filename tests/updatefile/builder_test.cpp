// The update-file builder: exact bytes for a known file, both check bytes
// right by default and wrong on request, and inputs the format cannot hold
// refused with a reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>


#include "tests/support/portable/temp_dir.h"
#include "tests/updatefile/example_files.h"
#include "updatefile/builder/update_file_builder.h"

using updatefile::Bytes;
using updatefile::UpdateFileBuilder;
using updatefile::test::Example42;

namespace {

// A whole 42-byte file for the first model: title "abc", sections of 4, 2
// and 2 bytes, pads A1 A2 A3.
const Bytes kExample42 = {
    0x50, 0x58, 0x2D, 0x4B, 0x34, 0x32, 0x30, 0x30, 0x4C, 0x4D, 0x00, 0x01,  // "PX-K4200LM", NUL, 1
    0x01, 0x02, 0x03,                                                        // summed into the last byte
    0x00,                                                                    // spare
    0x00, 0x00, 0x1E, 0x00, 0x00, 0x23, 0x00, 0x00, 0x26,                    // starts 30, 35, 38
    0x03, 0x61, 0x62, 0x63,                                                  // N = 3, "abc"
    0xE8,                                                                    // header check byte
    0x11, 0x12, 0x13, 0x14, 0xA1,                                            // DISPLAY, pad
    0x21, 0x22, 0xA2,                                                        // CONTROL, pad
    0x31, 0x32, 0xA3,                                                        // DECODER, pad
    0x06,                                                                    // file check byte
};

// Sums the bytes in [from, to) in an unsigned int and keeps only the low 8 bits, so the result is
// the sum modulo 256; every right header in these tests sums this way to 0xFE.
std::uint8_t Sum8(const Bytes& b, std::size_t from, std::size_t to) {
    return static_cast<std::uint8_t>(std::accumulate(b.begin() + from, b.begin() + to, 0u));
}

}  // namespace

// The layout must agree with the bytes: a header of 27 fixed bytes plus the 3 title bytes ends at
// 30, where DISPLAY starts, and each section is followed by its one pad byte (30 + 4 + 1 = 35, 35
// + 2 + 1 = 38, 38 + 2 + 1 + check = 42).
TEST(UpdateFileBuilder, ReproducesTheExampleFileByteForByte) {
    const auto r = Example42().Build();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.bytes, kExample42);
    const auto l = Example42().GetLayout();
    EXPECT_EQ(l.header_size, 30u);
    EXPECT_EQ(l.display_start, 30u);
    EXPECT_EQ(l.control_start, 35u);
    EXPECT_EQ(l.decoder_start, 38u);
    EXPECT_EQ(l.file_size, 42u);
}

// The file check byte is the 8-bit sum of bytes 12 to 14, as kExample42 shows with 1 + 2 + 3 = 6;
// these cases make that sum zero, carry past 0xFF and wrap several times.
TEST(UpdateFileBuilder, CheckBytesHoldForAnyTitleLengthAndWrappingSums) {
    struct Case {
        int type;
        std::size_t title_length;
        std::uint8_t b12, b13, b14;
        std::uint8_t file_check;
    };
    // Worked sums: 0xFF + 0x01 = 0x100 gives 0x00, and 3 × 0xFE = 0x2FA gives 0xFA; the title
    // lengths cover empty, one byte and the 255-byte limit.
    const Case cases[] = {
        {1, 0, 0x00, 0x00, 0x00, 0x00},
        {2, 1, 0xFF, 0x01, 0x00, 0x00},
        {2, 255, 0x80, 0x80, 0x80, 0x80},  // 0x180 wraps to 0x80
        {1, 254, 0xFE, 0xFE, 0xFE, 0xFA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " title " + std::to_string(c.title_length));
        Bytes title(c.title_length);
        // The uint8 cast wraps past 0xFF, so long titles hold every byte value, not only ones
        // below 0x80.
        for (std::size_t i = 0; i < title.size(); ++i) title[i] = static_cast<std::uint8_t>(0xC0 + i);
        const auto r = UpdateFileBuilder().ForFileType(c.type).Title(title).SumBytes(c.b12, c.b13, c.b14).Build();
        ASSERT_TRUE(r.ok()) << r.error;
        // With no title the header is 27 bytes; the length byte sits at 25 and the title starts at
        // 26.
        const std::size_t header = 27 + c.title_length;
        ASSERT_EQ(r.bytes.size(), header + 4);  // no sections: three pads and the check byte
        EXPECT_EQ(r.bytes[11], c.type);
        EXPECT_EQ(r.bytes[25], c.title_length);
        EXPECT_TRUE(std::equal(title.begin(), title.end(), r.bytes.begin() + 26));
        // The header check byte, the header's last byte, is chosen so that the whole header adds
        // up to 0xFE modulo 256, whatever the title.
        EXPECT_EQ(Sum8(r.bytes, 0, header), 0xFE);
        EXPECT_EQ(r.bytes.back(), c.file_check);
    }
}

TEST(UpdateFileBuilder, SecondModelIdentifier) {
    const auto r = UpdateFileBuilder().ForFileType(2).Build();
    ASSERT_TRUE(r.ok()) << r.error;
    const Bytes id = {'M', 'Q', 'D', 'X', '3', '1', '8', 'K', 'P', 'Z', 0x00, 0x02};
    EXPECT_TRUE(std::equal(id.begin(), id.end(), r.bytes.begin()));
}

// Each setter changes one check byte and leaves all 41 others as the default build makes them; the
// "wrong" forms give the right value plus one (0xE8 to 0xE9, 0x06 to 0x07).
TEST(UpdateFileBuilder, WrongCheckBytesOnRequestChangeOnlyThatByte) {
    struct Case {
        const char* name;
        void (*apply)(UpdateFileBuilder&);
        std::size_t index;     // into kExample42; 41 = last byte
        std::uint8_t value;
    };
    const Case cases[] = {
        {"wrong header check", [](UpdateFileBuilder& b) { b.WrongHeaderCheck(); }, 29, 0xE9},
        {"header check 0x00", [](UpdateFileBuilder& b) { b.HeaderCheck(0x00); }, 29, 0x00},
        {"wrong file check", [](UpdateFileBuilder& b) { b.WrongFileCheck(); }, 41, 0x07},
        {"file check 0xFF", [](UpdateFileBuilder& b) { b.FileCheck(0xFF); }, 41, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFileBuilder b = Example42();
        c.apply(b);
        const auto r = b.Build();
        ASSERT_TRUE(r.ok()) << r.error;
        Bytes expected = kExample42;
        expected[c.index] = c.value;
        EXPECT_EQ(r.bytes, expected);
    }
}

// The starts are written as three 24-bit big-endian numbers at bytes 16 to 24, and the header
// check byte is recomputed over them, while the sections and the file check byte from byte 30 on
// stay as before.
TEST(UpdateFileBuilder, OverriddenOffsetsChangeOnlyTheHeader) {
    const auto r = Example42().StartOffsets(0xABCDEF, 0x000100, 0x000001).Build();
    ASSERT_TRUE(r.ok()) << r.error;
    const Bytes starts(r.bytes.begin() + 16, r.bytes.begin() + 25);
    EXPECT_EQ(starts, (Bytes{0xAB, 0xCD, 0xEF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(Sum8(r.bytes, 0, 30), 0xFE);  // check byte follows the new header
    EXPECT_TRUE(std::equal(kExample42.begin() + 30, kExample42.end(), r.bytes.begin() + 30));
}

TEST(UpdateFileBuilder, GapAndSpareByteAndTheLargestDecoderOffset) {
    // Empty DISPLAY and CONTROL after a gap that puts DecoderStart at the last
    // 24-bit value: accepted. One more gap byte: refused.
    const std::uint32_t gap = 0xFFFFFF - 2 - 27;
    const auto r = UpdateFileBuilder().SpareByte(0x5A).Gap(gap, 0xEE).Build();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.bytes[15], 0x5A);
    EXPECT_EQ(Bytes(r.bytes.begin() + 16, r.bytes.begin() + 25),
              (Bytes{0xFF, 0xFF, 0xFD, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}));
    // The DECODER start plus its pad and the file check byte: 0xFFFFFF + 2 bytes in all.
    EXPECT_EQ(r.bytes.size(), 0xFFFFFFu + 2);
    EXPECT_EQ(r.bytes[27], 0xEE);
    EXPECT_EQ(r.bytes[0xFFFFFC], 0xEE);  // last gap byte, just before DisplayStart

    // One more gap byte puts DecoderStart at 0x1000000, past 24 bits; a refused build returns no
    // bytes and names the section in its error.
    const auto over = UpdateFileBuilder().Gap(gap + 1).Build();
    EXPECT_FALSE(over.ok());
    EXPECT_TRUE(over.bytes.empty());
    EXPECT_NE(over.error.find("DECODER"), std::string::npos) << over.error;
}

TEST(UpdateFileBuilder, RefusesWhatTheFormatCannotHold) {
    struct Case {
        const char* name;
        void (*apply)(UpdateFileBuilder&);
        const char* reason_mentions;
    };
    // The model name must be exactly 10 bytes and the type 1 or 2. The last case fails only
    // through the derived CONTROL start, 30 + 0xFFFFE4 + 1 = 0x1000003, not through any offset set
    // by hand.
    const Case cases[] = {
        {"model name of 9 bytes", [](UpdateFileBuilder& b) { b.Model("PX-K4200L", 1); }, "10 bytes"},
        {"model name of 11 bytes", [](UpdateFileBuilder& b) { b.Model("PX-K4200LMX", 1); }, "10 bytes"},
        {"file type 3", [](UpdateFileBuilder& b) { b.ForFileType(3); }, "file type"},
        {"title of 256 bytes", [](UpdateFileBuilder& b) { b.Title(std::string(256, 'x')); }, "255"},
        {"DISPLAY offset of 25 bits", [](UpdateFileBuilder& b) { b.StartOffsets(0x1000000, 0, 0); }, "DISPLAY"},
        {"CONTROL offset of 25 bits", [](UpdateFileBuilder& b) { b.StartOffsets(0, 0x1000000, 0); }, "CONTROL"},
        {"DECODER offset of 32 bits", [](UpdateFileBuilder& b) { b.StartOffsets(0, 0, 0xFFFFFFFF); }, "DECODER"},
        {"DISPLAY section too large for CONTROL to start in 24 bits",
         [](UpdateFileBuilder& b) { b.Display(Bytes(0xFFFFFF - 27)); }, "CONTROL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateFileBuilder b = Example42();
        c.apply(b);
        const auto r = b.Build();
        EXPECT_FALSE(r.ok());
        EXPECT_TRUE(r.bytes.empty());
        EXPECT_NE(r.error.find(c.reason_mentions), std::string::npos) << r.error;
        // Validate reports the same reason that Build gives, so a caller can ask before building.
        EXPECT_EQ(b.Validate(), r.error);
    }
    // A model name of the right length but unknown is the caller's business.
    EXPECT_TRUE(UpdateFileBuilder().Model("ABCDEFGHIJ", 0x07).Build().ok());
}

// Save returns an empty string on success, and otherwise the reason for the refusal or the write
// failure.
TEST(UpdateFileBuilder, SaveWritesTheBuiltBytesOrSaysWhyNot) {
    const testsupport::ScopedTempDir tmp("ampflash-builder");
    const auto& dir = tmp.path();
    const auto path = (dir / "UPDATE.BIN").string();
    {
        std::ofstream old(path, std::ios::binary);
        // The 100 old bytes test that Save truncates: without it the 42 new bytes would be
        // followed by 58 leftover 'z's.
        old << std::string(100, 'z');  // longer than the new file: must be truncated
    }
    ASSERT_EQ(Example42().Save(path), "");
    std::ifstream in(path, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, kExample42);

    const auto refused = (dir / "REFUSED.BIN").string();
    // A build that is refused writes nothing, so no file is created at all.
    EXPECT_NE(Example42().Title(std::string(300, 't')).Save(refused).find("255"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(refused));

    // The parent directory does not exist, so opening the file fails and Save reports that it
    // cannot create it.
    const std::string unwritable = (dir / "no-such-dir" / "X.BIN").string();
    EXPECT_NE(Example42().Save(unwritable).find("cannot create"), std::string::npos);
}
