// The update file check: what it accepts, the record it fills, and for each
// way a file is refused, the one message box and the result 0.
#include <gtest/gtest.h>  // first: the Windows build routes Win32 names it also uses

#include <string>
#include <vector>

#include "tests/updatefile/check_fixture.h"

namespace ampflash::test::check {
namespace {

TEST_F(CheckUpdateFileTest, MatchBytesComparesExactlyCountBytes) {
    const unsigned char buf[] = {'P', 'X', 0x00, 0x01, 'Z'};
    struct Case {
        const char* literal;
        int count;
        int expected;
    };
    const Case cases[] = {
        {"", 0, 1},           {"QQ", 0, 1},          {"PX", 2, 1},         {"PQ", 2, 0},
        {"QX", 1, 0},         {"PX\0\x01", 4, 1},    {"PX\0\x02", 4, 0},   {"PX\0\x01Y", 4, 1},
        {"PX\0\x01Y", 5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form->MatchBytes(buf, c.literal, c.count), c.expected) << c.literal << " count " << c.count;
    }
}

TEST_F(CheckUpdateFileTest, ExampleFileIsAcceptedWithItsExactRecord) {
    std::vector<std::string> calls;
    platform::SetWin32CallObserver([&](const std::string& f, HANDLE) { calls.push_back(f); });
    UpdateFileInfo info;
    const int result = Check(Built(Example42()), &info);
    ExpectOutcome(result, 1, kNoError);
    EXPECT_EQ(info.DisplayStart, 30);
    EXPECT_EQ(info.ControlStart, 35);
    EXPECT_EQ(info.DecoderStart, 38);
    EXPECT_EQ(info.DisplaySize, 4);
    EXPECT_EQ(info.ControlSize, 2);
    EXPECT_EQ(info.DecoderSize, 2);
    EXPECT_EQ(info.TitleLength, 3u);
    EXPECT_EQ(std::memcmp(info.Title, "abc", 4), 0);  // with its NUL
    // One size, the last byte, the fixed header, the title: nothing more.
    const std::vector<std::string> expected = {"CreateFileA", "GetFileSize",    "SetFilePointer", "ReadFile",
                                               "SetFilePointer", "ReadFile", "ReadFile"};
    EXPECT_EQ(calls, expected);
}

TEST_F(CheckUpdateFileTest, SecondModelIsAcceptedAsType2) {
    UpdateFileInfo info;
    ExpectOutcome(Check(Built(Example42().ForFileType(2).Title("MQ")), &info), 2, kNoError);
    EXPECT_EQ(std::string(info.Title), "MQ");
}

TEST_F(CheckUpdateFileTest, OneChangedHeaderByteIsRefusedAsFormatError) {
    // Bytes 0 to 24 and the title bytes, each changed with the header check
    // byte left as it was.
    const Bytes good = Built(Example42());
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i <= 24; ++i) positions.push_back(i);
    for (std::size_t i = 26; i <= 28; ++i) positions.push_back(i);
    for (const std::size_t i : positions) {
        SCOPED_TRACE("byte " + std::to_string(i));
        boxes.calls.clear();
        Bytes file = good;
        file[i] ^= 0x01;
        UpdateFileInfo info;
        ExpectOutcome(Check(file, &info), 0, 16);
    }
}

TEST_F(CheckUpdateFileTest, FilesThatDifferInWhatIsNotVerifiedOrAreCheckedRightAreAccepted) {
    struct Case {
        const char* name;
        UpdateFileBuilder builder;
        int result;
        int error;
    };
    Case cases[] = {
        // Byte 15 with the header check byte changed to match.
        {"byte 15 changed with its check byte", Example42().SpareByte(0x77), 1, kNoError},
        {"gap and pads of any value", Example42().Gap(5, 0xFF).Pads(0, 0xFF, 0x55), 1, kNoError},
        // The type byte belongs to the identifier.
        {"first model name, second type byte", Example42().Model("PX-K4200LM", 0x02), 0, 16},
        {"second model name, first type byte", Example42().Model("MQDX318KPZ", 0x01), 0, 16},
        {"first model name, type byte 0", Example42().Model("PX-K4200LM", 0x00), 0, 16},
        {"unknown model name", Example42().Model("PX-K4200LN", 0x01), 0, 16},
        // The file check byte, after a right header.
        {"wrong file check byte", Example42().WrongFileCheck(), 0, 16},
        {"bytes 12..14 all 0x80, check byte 0x80", Example42().SumBytes(0x80, 0x80, 0x80), 1, kNoError},
        {"bytes 12..14 all 0x80, check byte 0x7F", Example42().SumBytes(0x80, 0x80, 0x80).FileCheck(0x7F), 0, 16},
        {"bytes 12..14 all 0x80, check byte 0x00", Example42().SumBytes(0x80, 0x80, 0x80).FileCheck(0x00), 0, 16},
        {"wrong header check byte", Example42().WrongHeaderCheck(), 0, 16},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.calls.clear();
        UpdateFileInfo info;
        ExpectOutcome(Check(Built(c.builder), &info), c.result, c.error);
    }
}

TEST_F(CheckUpdateFileTest, ShortFilesAreRefusedByWhereTheyEnd) {
    // Shorter than the identifier: format error. From the identifier up to
    // just before the header check byte: read error. Both for N = 3 and 255.
    for (const std::size_t n : {std::size_t{3}, std::size_t{255}}) {
        const Bytes whole = Built(Example42().Title(std::string(n, 'T')));
        const std::size_t header = 27 + n;
        for (std::size_t length = 0; length < header; ++length) {
            SCOPED_TRACE("N " + std::to_string(n) + ", length " + std::to_string(length));
            boxes.calls.clear();
            UpdateFileInfo info;
            const int error = length < 12 ? 16 : 9;
            ExpectOutcome(Check(Bytes(whole.begin(), whole.begin() + length), &info), 0, error);
            if (HasFailure()) return;
        }
    }
}

TEST_F(CheckUpdateFileTest, TitlesOfNoneAndOfTheLongestLength) {
    UpdateFileInfo info;
    ExpectOutcome(Check(Built(Example42().Title("")), &info), 1, kNoError);
    EXPECT_EQ(info.TitleLength, 0u);
    EXPECT_EQ(info.Title[0], '\0');
    EXPECT_EQ(info.DisplayStart, 27);  // the header is 27 bytes

    Bytes title(255);
    for (std::size_t i = 0; i < title.size(); ++i) title[i] = static_cast<std::uint8_t>(0x20 + i % 0x5F);
    const Bytes file = Built(Example42().Title(title));
    ExpectOutcome(Check(file, &info), 1, kNoError);
    EXPECT_EQ(info.TitleLength, 255u);
    EXPECT_EQ(std::memcmp(info.Title, title.data(), 255), 0);
    EXPECT_EQ(info.Title[255], '\0');
    EXPECT_EQ(info.DisplayStart, 282);

    // The whole title is verified: its last byte counts too.
    for (const std::size_t at : {std::size_t{26}, std::size_t{26 + 254}}) {
        SCOPED_TRACE("title byte at " + std::to_string(at));
        boxes.calls.clear();
        Bytes bad = file;
        bad[at] ^= 0x40;
        ExpectOutcome(Check(bad, &info), 0, 16);
    }
}

TEST_F(CheckUpdateFileTest, TitleBytesAreTakenAsTheyStandNulIncluded) {
    const Bytes title = {'a', 'b', 0x00, 0x83, 0x41, 0xFF};
    UpdateFileInfo info;
    ExpectOutcome(Check(Built(Example42().Title(title)), &info), 1, kNoError);
    EXPECT_EQ(info.TitleLength, 6u);
    EXPECT_EQ(std::memcmp(info.Title, "ab\0\x83\x41\xFF\0", 7), 0);
}

TEST_F(CheckUpdateFileTest, FileOfExactlyTheHeaderEndsWithTheHeaderCheckByte) {
    // A header alone: its last byte is the header check byte, which must then
    // also be the sum of bytes 12 to 14. Find bytes 14 and 15 that make it so.
    for (const std::size_t n : {std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE("N " + std::to_string(n));
        Bytes header;
        for (int b15 = 0; b15 < 2 && header.empty(); ++b15) {
            for (int b14 = 0; b14 < 256; ++b14) {
                const Bytes whole = Built(Example42()
                                              .Title(std::string(n, 'h'))
                                              .SumBytes(0x10, 0x20, static_cast<std::uint8_t>(b14))
                                              .SpareByte(static_cast<std::uint8_t>(b15)));
                if (whole[26 + n] == whole.back()) {
                    header.assign(whole.begin(), whole.begin() + 27 + n);
                    break;
                }
            }
        }
        ASSERT_EQ(header.size(), 27 + n);
        boxes.calls.clear();
        UpdateFileInfo info;
        ExpectOutcome(Check(header, &info), 1, kNoError);
        EXPECT_EQ(info.DecoderSize, static_cast<std::int32_t>(27 + n) - info.DecoderStart - 2);

        // Same header with a byte 12 that no longer adds up: the header is
        // redone to stay right, so only the file check fails.
        Bytes other = header;
        other[12] ^= 0x01;
        other[26 + n] = updatefile::HeaderCheckByte(other.data(), n);
        ASSERT_NE(other[26 + n], static_cast<std::uint8_t>(other[12] + other[13] + other[14]));
        boxes.calls.clear();
        ExpectOutcome(Check(other, &info), 0, 16);
    }
}

TEST_F(CheckUpdateFileTest, SectionOffsetsAreNotVerified) {
    struct Case {
        const char* name;
        std::uint32_t display, control, decoder;
        std::int32_t display_size, control_size, decoder_size;
    };
    const Case cases[] = {
        {"descending", 38, 35, 30, 35 - 38 - 1, 30 - 35 - 1, 42 - 30 - 2},
        {"all equal", 30, 30, 30, -1, -1, 42 - 30 - 2},
        {"past the end", 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, -1, -1, 42 - 0xFFFFFF - 2},
        {"inside the header", 0, 1, 2, 0, 0, 42 - 2 - 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.calls.clear();
        UpdateFileInfo info;
        ExpectOutcome(Check(Built(Example42().StartOffsets(c.display, c.control, c.decoder)), &info), 1, kNoError);
        EXPECT_EQ(info.DisplayStart, static_cast<std::int32_t>(c.display));
        EXPECT_EQ(info.ControlStart, static_cast<std::int32_t>(c.control));
        EXPECT_EQ(info.DecoderStart, static_cast<std::int32_t>(c.decoder));
        EXPECT_EQ(info.DisplaySize, c.display_size);
        EXPECT_EQ(info.ControlSize, c.control_size);
        EXPECT_EQ(info.DecoderSize, c.decoder_size);
    }
}

TEST_F(CheckUpdateFileTest, FailingFileCallsAreReadErrors) {
    // The size, the last byte, the fixed header, the title: the n-th call of
    // each made to fail in turn.
    struct Case {
        const char* name;
        const char* function;
        int skip;
    };
    const Case cases[] = {
        {"GetFileSize fails", "GetFileSize", 0},
        {"reading the last byte fails", "ReadFile", 0},
        {"reading the first 26 bytes fails", "ReadFile", 1},
        {"reading the title and header check byte fails", "ReadFile", 2},
    };
    const std::string path = Write(Built(Example42()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.calls.clear();
        UpdateFileInfo info;
        std::memset(&info, 0, sizeof info);
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        platform::FailWin32Call(c.function, c.skip);
        const int result = form->CheckUpdateFile(h, &info);
        platform::ClearWin32CallHooks();
        EXPECT_EQ(CloseHandle(h), TRUE);
        ExpectOutcome(result, 0, 9);
    }
}

}  // namespace
}  // namespace ampflash::test::check
