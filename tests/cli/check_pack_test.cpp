// ampflash check and ampflash pack, as processes: exit codes, the lines on
// stdout and stderr, the JSON object, and update files that make the round
// trip through both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::Lines;
using clitest::ReadFile;
using clitest::Ampflash;
using clitest::TempDir;
using clitest::WriteFile;

// The 42-byte file for the first model, title "abc", sections of 4, 2 and 2
// bytes, written out byte by byte.
const std::string kExample42(
    "\x50\x58\x2D\x4B\x34\x32\x30\x30\x4C\x4D\x00\x01"  // "PX-K4200LM", NUL, type 1
    "\x01\x02\x03"                                        // summed into the file check byte
    "\x00"                                                // not interpreted
    "\x00\x00\x1E\x00\x00\x23\x00\x00\x26"                // starts 30, 35, 38
    "\x03\x61\x62\x63"                                    // N = 3, "abc"
    "\xE8"                                                // header check byte
    "\x11\x12\x13\x14\xA1\x21\x22\xA2\x31\x32\xA3"        // sections and the bytes between
    "\x06",                                               // file check byte
    42);

// Concatenates n copies of s; an n of zero or less gives an empty string. The pack cases build
// kanji titles with it.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Turns the builder's byte container into a std::string, so it can be written with WriteFile and
// compared with fixtures held as strings.
std::string Bytes(const updatefile::Bytes& b) { return std::string(b.begin(), b.end()); }

// Parses the whole of stdout as one JSON document. A parse error or a non-object top level is
// recorded as a failure with the text attached, but the test goes on with the empty object Qt
// returns, so later field checks fail too.
QJsonObject ParseJson(const std::string& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    EXPECT_TRUE(doc.isObject()) << text;
    return doc.object();
}

// One expected entry of the "sections" array, in array order. start and size are byte counts in
// the file; offered and inside_file are the two flags check reports for the section.
struct SectionWant {
    const char* name;
    qint64 start, size;
    bool offered, inside_file;
};

// Requires exactly as many entries as want, then compares each field. SCOPED_TRACE tags a failure
// with the section name, so the failing section can be told apart.
void ExpectSections(const QJsonObject& o, const std::vector<SectionWant>& want) {
    const QJsonArray sections = o["sections"].toArray();
    ASSERT_EQ(sections.size(), static_cast<qsizetype>(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
        const QJsonObject s = sections[static_cast<qsizetype>(i)].toObject();
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(s["name"].toString().toStdString(), want[i].name);
        EXPECT_EQ(s["start"].toInteger(), want[i].start);
        EXPECT_EQ(s["size"].toInteger(), want[i].size);
        EXPECT_EQ(s["offered"].toBool(), want[i].offered);
        EXPECT_EQ(s["inside_file"].toBool(), want[i].inside_file);
    }
}

TEST(CheckCommand, AcceptedFilesReportModelTitleAndSections) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        const char* model;
        int type;
        std::string title;  // as UTF-8
        std::vector<SectionWant> sections;
    };
    // A section's size is the next start minus its start minus one, and DECODER's is the file
    // length minus two minus its start. In the 42-byte example: 35 - 30 - 1 = 4, 38 - 35 - 1 = 2,
    // 42 - 2 - 38 = 2. In the second case the 7-byte title ends at 32 and its check byte sits at
    // 33, so DISPLAY starts at 34. An empty DECODER is neither offered nor inside the file.
    std::vector<Case> cases = {
        {"the 42-byte example", kExample42, "PX-K4200LM", 1, "abc",
         {{"DISPLAY", 30, 4, true, true}, {"CONTROL", 35, 2, true, true}, {"DECODER", 38, 2, true, true}}},
        {"second model, Japanese title in CP932",
         Bytes(updatefile::UpdateFileBuilder()
                   .ForFileType(2)
                   .Title(std::string("\x93\xFA\x96\x7B \xB1\xB2"))  // 日本, half-width ｱｲ
                   .Display(updatefile::Bytes(64, 0x5A))
                   .Control(updatefile::Bytes(33, 0x6B))
                   .Build()
                   .bytes),
         "MQDX318KPZ", 2, "日本 ｱｲ",
         {{"DISPLAY", 34, 64, true, true}, {"CONTROL", 99, 33, true, true}, {"DECODER", 133, 0, false, false}}},
        {"offsets in descending order, empty title",
         Bytes(updatefile::UpdateFileBuilder().StartOffsets(300, 200, 100).Display({1, 2, 3}).Build().bytes),
         "PX-K4200LM", 1, "",
         // 200-300-1, 100-200-1 and a DECODER that runs past the file's end: as
         // unsigned 32-bit byte counts, 2^32 - 101 and 2^32 - 68
         {{"DISPLAY", 300, 4294967195, true, false},
          {"CONTROL", 200, 4294967195, true, false},
          {"DECODER", 100, 4294967228, true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case reuses this path; WriteFile truncates, so no case sees an earlier case's
        // bytes.
        const std::string path = dir.File("file.BIN");
        WriteFile(path, c.bytes);

        // An accepted file leaves stderr empty, and the file field echoes the path exactly as
        // given on the command line.
        const auto json = Ampflash({"check", path, "--json"});
        EXPECT_EQ(json.exit, 0) << json.err;
        EXPECT_EQ(json.err, "");
        const QJsonObject o = ParseJson(json.out);
        EXPECT_TRUE(o["accepted"].toBool());
        EXPECT_EQ(o["file"].toString().toStdString(), path);
        EXPECT_EQ(o["model"].toString().toStdString(), c.model);
        EXPECT_EQ(o["file_type"].toInt(), c.type);
        EXPECT_EQ(o["title"].toString().toStdString(), c.title);
        ExpectSections(o, c.sections);
        EXPECT_FALSE(o.contains("error"));

        const auto text = Ampflash({"check", path});
        EXPECT_EQ(text.exit, 0);
        const auto lines = Lines(text.out);
        // Seven lines: file, model, title, three section lines and the verdict. Lines drops the
        // final newline, so there is no empty eighth entry.
        ASSERT_EQ(lines.size(), 7u) << text.out;
        EXPECT_EQ(lines[1], "model:    " + std::string(c.model) + " (file type " + std::to_string(c.type) + ")");
        EXPECT_EQ(lines[2], "title:    " + c.title);
        EXPECT_EQ(lines[6], "verdict:  accepted");
    }
}

TEST(CheckCommand, TheExampleFileInText) {
    TempDir dir;
    WriteFile(dir.File("x.BIN"), kExample42);
    const auto r = Ampflash({"check", dir.File("x.BIN")});
    EXPECT_EQ(r.exit, 0);
    // The section lines right-align the decimal start and the size in 8 columns and repeat the
    // start as six hex digits, the width of a 24-bit offset.
    EXPECT_EQ(r.out, "file:     " + dir.File("x.BIN") +
                         "\n"
                         "model:    PX-K4200LM (file type 1)\n"
                         "title:    abc\n"
                         "DISPLAY   start       30 (0x00001E)  size        4\n"
                         "CONTROL   start       35 (0x000023)  size        2\n"
                         "DECODER   start       38 (0x000026)  size        2\n"
                         "verdict:  accepted\n");
}

TEST(CheckCommand, RefusedFilesExitWithTheirCodeAndTheBoxOnStderr) {
    TempDir dir;
    std::string typeByte = kExample42;
    // Byte 11 is the file type byte, 1 here. 2 belongs to the other model, so the name and the
    // type byte no longer agree.
    typeByte[11] = 0x02;
    std::string headerByte = kExample42;
    // Bytes 16 to 24 hold the three 3-byte starts, last byte lowest, as 00 00 23 gives 35. Byte 20
    // is the middle byte of CONTROL's start, so 35 becomes 291 while the header check byte still
    // fits the old value.
    headerByte[20] ^= 0x01;  // an offset byte, header check byte unchanged
    std::string fileCheck = kExample42;
    // Byte 41 is the last byte, the file check byte; 0x06 becomes 0x07.
    fileCheck[41] = 0x07;
    struct Case {
        const char* what;
        std::string bytes;  // no file at all when "-"
        int code;
    };
    // Short files split by length: an empty file or one of 11 bytes is expected to give 16, while
    // cuts at 20 and 29 bytes give 9.
    const Case cases[] = {
        {"model name with the other model's type byte", typeByte, 16},
        {"empty file", "", 16},
        {"11 bytes", kExample42.substr(0, 11), 16},
        {"ends before the header check byte", kExample42.substr(0, 29), 9},
        {"ends inside the fixed header", kExample42.substr(0, 20), 9},
        {"a header byte changed", headerByte, 16},
        {"wrong file check byte", fileCheck, 16},
        {"no such file", "-", 15},
    };
    const struct {
        const char* line;
        const char* text;
        const char* caption;
    } boxes[] = {{"File error: ReadFile() is failed\n", "ReadFile() is failed", "File error"},
                 {"FILE OPEN ERROR: Can not open file !\n", "Can not open file !", "FILE OPEN ERROR"},
                 {"FILE ERROR: File format error !\n", "File format error !", "FILE ERROR"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File("bad.BIN");
        // Removed first, so the "-" case finds no file left over from the case before.
        std::filesystem::remove(path);
        if (c.bytes != "-") WriteFile(path, c.bytes);
        // Code 9 selects the read-failure box and 15 the open-failure box. Every other code, here
        // only 16, selects the format box.
        const auto& box = boxes[c.code == 9 ? 0 : c.code == 15 ? 1 : 2];

        // The box first, then why (file_reasons_test.cpp checks each reason).
        const auto text = Ampflash({"check", path});
        // The exit status is 10 plus the error code: 19, 25 or 26 for the codes used here.
        EXPECT_EQ(text.exit, 10 + c.code);
        EXPECT_TRUE(text.err.starts_with(std::string(box.line) + "  " + path + ": ")) << text.err;
        // A refused file still prints its text report on stdout, ending in the verdict with the
        // code and then a reason line.
        EXPECT_NE(text.out.find("\nverdict:  refused (error " + std::to_string(c.code) + ")\nreason:   "),
                  std::string::npos)
            << text.out;

        // --json placed before the path must work too, and stderr must carry the same box and
        // reason as in the text run.
        const auto json = Ampflash({"check", "--json", path});
        EXPECT_EQ(json.exit, 10 + c.code);
        EXPECT_EQ(json.err, text.err);
        const QJsonObject o = ParseJson(json.out);
        EXPECT_FALSE(o["accepted"].toBool());
        // A refused file's JSON has no model field; instead its error object repeats the code and
        // the box's text and caption.
        EXPECT_FALSE(o.contains("model"));
        const QJsonObject e = o["error"].toObject();
        EXPECT_EQ(e["code"].toInt(), c.code);
        EXPECT_EQ(e["text"].toString().toStdString(), box.text);
        EXPECT_EQ(e["caption"].toString().toStdString(), box.caption);
    }
}

TEST(CheckCommand, TitleBytesCannotBreakTheOutput) {
    // A title is whatever bytes the file holds: quotes, backslashes, line
    // breaks and escape sequences must come out inert, in JSON and in text.
    TempDir dir;
    // Holds quote, backslash, newline, the escape sequence ESC [2J, carriage return, tab and DEL,
    // then 0x81 with no byte to complete it.
    const std::string title = std::string("a\"b\\c\nd\x1B[2Je\r\t\x7F") + "\x81";  // 0x81: a lead byte alone
    WriteFile(dir.File("t.BIN"), Bytes(updatefile::UpdateFileBuilder().Title(title).Display({1}).Build().bytes));

    const auto json = Ampflash({"check", "--json", dir.File("t.BIN")});
    ASSERT_EQ(json.exit, 0);
    EXPECT_EQ(Lines(json.out).size(), 1u);
    // Parsed back, the JSON title holds the same control characters, and the lone 0x81 becomes
    // U+FFFD (UTF-8 EF BF BD). The single-line check above shows the newline went out escaped.
    EXPECT_EQ(ParseJson(json.out)["title"].toString(), QString::fromUtf8("a\"b\\c\nd\x1B[2Je\r\t\x7F\xEF\xBF\xBD"));

    const auto text = Ampflash({"check", dir.File("t.BIN")});
    ASSERT_EQ(text.exit, 0);
    // In text, bytes below 0x20 and DEL become \xNN (newline \x0A, carriage return \x0D, tab
    // \x09). The quote, the backslash and the printable part of the escape sequence stay as they
    // are.
    EXPECT_EQ(Lines(text.out)[2], "title:    a\"b\\c\\x0Ad\\x1B[2Je\\x0D\\x09\\x7F\xEF\xBF\xBD");
    // No byte below 0x20 except the line ends may reach stdout. DEL passes this loop, so its
    // escaping rests on the line above alone.
    for (char c : text.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

// --- pack -------------------------------------------------------------------

std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // 256 x 167 is a multiple of 256, so without the (i >> 8) x 29 term every 256-byte block would
    // repeat. With it, byte 256 for seed 1 is (42752 + 1 + 29) & 0xFF = 30, not 1, so a section
    // read 256 bytes off does not compare equal.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + seed + (i >> 8) * 29) & 0xFF);
    return s;
}

// Packs each case, checks the result with the check command, then reads the raw file to confirm
// the title bytes and every section sit where check reports them.
TEST(PackCommand, PackedFilesCheckAndHoldTheirSections) {
    TempDir dir;
    struct Case {
        const char* model;
        int type;
        std::string title;  // UTF-8 on the command line
        std::size_t display, control, decoder;  // sizes; a section of size 0 is not given
        std::string title_cp932;
    };
    // The title is given in UTF-8, and title_cp932 is the byte string expected in the file. "Ver
    // 1.02 " is 9 ASCII bytes and each of the two kanji takes 2, so 13 bytes.
    const Case cases[] = {
        {"PX-K4200LM", 1, "Ver 1.02 全部", 4096, 3000, 70000, "Ver 1.02 \x91\x53\x95\x94"},
        {"MQDX318KPZ", 2, "", 1000, 0, 0, ""},
        {"PX-K4200LM", 1, std::string(255, 'T'), 0, 0, 31, std::string(255, 'T')},
        // 127 kanji and a letter: 255 bytes in CP932, the limit; 382 in UTF-8
        {"PX-K4200LM", 1, Repeat("漢", 127) + "x", 0, 64, 0, Repeat("\x8A\xBF", 127) + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + std::string(" ") + std::to_string(c.display));
        // These arrays follow the DISPLAY, CONTROL, DECODER order of check's sections array, which
        // the loop below indexes by position.
        const std::size_t sizes[3] = {c.display, c.control, c.decoder};
        const char* options[3] = {"--display", "--control", "--decoder"};
        std::string sections[3];
        std::vector<std::string> args = {"pack", "--model", c.model, "--title", c.title, "-o", dir.File("p.BIN")};
        for (int i = 0; i < 3; ++i) {
            if (sizes[i] == 0) continue;
            // Seeds 1, 41 and 81 give each section different bytes. A skipped section keeps an
            // empty string, which equals the zero-length substr taken below.
            sections[i] = Pattern(sizes[i], 40u * static_cast<unsigned>(i) + 1);
            const std::string path = dir.File(std::string("s") + char('0' + i));
            WriteFile(path, sections[i]);
            args.push_back(options[i]);
            args.push_back(path);
        }
        const auto packed = Ampflash(args);
        ASSERT_EQ(packed.exit, 0) << packed.err;
        EXPECT_EQ(packed.err, "");

        const auto checked = Ampflash({"check", "--json", dir.File("p.BIN")});
        ASSERT_EQ(checked.exit, 0) << checked.err;
        const QJsonObject o = ParseJson(checked.out);
        EXPECT_EQ(o["file_type"].toInt(), c.type);
        EXPECT_EQ(o["title"].toString().toStdString(), c.title);
        EXPECT_EQ(o["title_length"].toInt(), static_cast<int>(c.title_cp932.size()));

        // Each section stands at its start with its size, in the file itself.
        const std::string file = ReadFile(dir.File("p.BIN"));
        // The title starts at byte 26, right after its length byte.
        EXPECT_EQ(file.substr(26, c.title_cp932.size()), c.title_cp932);
        const QJsonArray s = o["sections"].toArray();
        for (int i = 0; i < 3; ++i) {
            const QJsonObject sec = s[i].toObject();
            EXPECT_EQ(sec["size"].toInteger(), static_cast<qint64>(sizes[i]));
            // The reported start and size slice the raw file, so a wrong offset or a swapped
            // section shows up as a byte mismatch.
            EXPECT_EQ(file.substr(static_cast<std::size_t>(sec["start"].toInteger()), sizes[i]), sections[i]);
        }
        // DECODER, even when empty, is followed by exactly two bytes: one after the section and
        // the file check byte, as 0xA3 and 0x06 end the 42-byte example.
        EXPECT_EQ(static_cast<std::size_t>(s[2].toObject()["start"].toInteger()) + sizes[2] + 2, file.size());
    }
}

// Every argument refusal must exit 2, write nothing to stdout, explain itself on stderr between
// the command prefix and the help hint, and leave no output file.
TEST(PackCommand, RefusesWhatTheFormatCannotHold) {
    TempDir dir;
    WriteFile(dir.File("small"), Pattern(100, 3));
    WriteFile(dir.File("empty"), "");
    // The largest DISPLAY section with an empty title: the DECODER section
    // then starts at 27 + 1 + |DISPLAY| + 1 = 0xFFFFFF, the last 24-bit offset.
    const std::uintmax_t largest = 0xFFFFFF - 29;
    // resize_file grows each file with zero bytes. "fits" gets 16777186 bytes and "too-large" one
    // more, which would put DECODER at 0x1000000.
    for (const char* name : {"fits", "too-large"}) {
        WriteFile(dir.File(name), "");
        std::filesystem::resize_file(dir.File(name), largest + (std::string(name) == "fits" ? 0 : 1));
    }
    // Its UTF-8 form is 384 bytes, yet the expected message says 256, so the limit is counted on
    // the CP932 bytes.
    const std::string kanji128 = Repeat("漢", 128);  // 256 bytes in CP932

    // The boundary must pass, so the "offset beyond 24 bits" refusal below is known to be off by
    // exactly one byte.
    const auto fits = Ampflash({"pack", "--model", "PX-K4200LM", "--title", "", "--display", dir.File("fits"), "-o",
                           dir.File("fits.BIN")});
    EXPECT_EQ(fits.exit, 0) << fits.err;

    struct Case {
        const char* what;
        std::vector<std::string> args;  // after "pack"; -o is added
        std::string says;               // part of the message
    };
    const std::string small = dir.File("small");
    // says is only part of the message. For the CP932 case, the first character the code page
    // lacks must be named, here é as character 4, even though an emoji follows it.
    const Case cases[] = {
        {"unknown model", {"--model", "PX-K4200LN", "--title", "t", "--display", small}, "PX-K4200LM or MQDX318KPZ"},
        {"model in lower case", {"--model", "px-k4200lm", "--title", "t", "--display", small}, "not 'px-k4200lm'"},
        {"title of 256 bytes", {"--model", "PX-K4200LM", "--title", std::string(256, 'x'), "--display", small},
         "256 bytes"},
        {"title of 128 kanji", {"--model", "PX-K4200LM", "--title", kanji128, "--display", small}, "256 bytes"},
        {"title CP932 cannot hold", {"--model", "PX-K4200LM", "--title", "caf\xC3\xA9 \xF0\x9F\x98\x80", "--display", small},
         "the title has '\xC3\xA9' (U+00E9), character 4, which the Japanese Windows code page (CP932) lacks"},
        {"every program empty", {"--model", "PX-K4200LM", "--title", "t", "--display", dir.File("empty"), "--control",
                                 dir.File("empty")},
         "every program given is empty"},
        {"input is a directory", {"--model", "PX-K4200LM", "--title", "t", "--control", dir.path()},
         "cannot read " + dir.path() + ": it is a directory"},
        {"DECODER for the second model", {"--model", "MQDX318KPZ", "--title", "t", "--decoder", small}, "DECODER"},
        {"no section", {"--model", "PX-K4200LM", "--title", "t"}, "at least one"},
        {"offset beyond 24 bits", {"--model", "PX-K4200LM", "--title", "", "--display", dir.File("too-large")},
         "24-bit"},
        {"missing input", {"--model", "PX-K4200LM", "--title", "t", "--control", dir.File("none")},
         "cannot read " + dir.File("none") + ": No such file or directory"},
        {"missing title", {"--model", "PX-K4200LM", "--display", small}, "--title"},
        {"stray argument", {"--model", "PX-K4200LM", "--title", "t", "--display", small, "extra"}, "extra"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"pack"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // -o goes last, so every case, the stray-argument one included, names the same output path
        // whose absence is checked below.
        args.insert(args.end(), {"-o", dir.File("out.BIN")});
        const auto r = Ampflash(args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("ampflash pack: ")) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.ends_with("\nsee 'ampflash pack --help'\n")) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.BIN")));
    }
    // A missing -o is a usage error with exit 2. An output inside a directory that does not exist
    // fails at creation with exit 1.
    const auto missingOut = Ampflash({"pack", "--model", "PX-K4200LM", "--title", "t", "--display", small});
    EXPECT_EQ(missingOut.exit, 2);
    const auto unwritable = Ampflash({"pack", "--model", "PX-K4200LM", "--title", "t", "--display", small, "-o",
                                 dir.File("no/such/dir.BIN")});
    EXPECT_EQ(unwritable.exit, 1);
    EXPECT_NE(unwritable.err.find("cannot create"), std::string::npos) << unwritable.err;
}

// OUT is replaced whole or not at all: a program that has it open keeps its
// old bytes, a pack that fails half way leaves it as it was, and no
// temporary file stays behind either way.
TEST(PackCommand, ReplacesItsOutputWholeOrNotAtAll) {
    TempDir dir;
    const std::string program = dir.File("display.bin");
    WriteFile(program, Pattern(4000, 3));
    const std::string out = dir.File("OUT.BIN");
    WriteFile(out, "the old file");
    // Sorted entry names of the directory; a temporary file left behind by pack would show up as
    // an extra name.
    auto names = [&dir] {
        std::vector<std::string> n;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) n.push_back(e.path().filename());
        std::sort(n.begin(), n.end());
        return n;
    };
    const auto before = names();

    // A reader that has OUT open while it is packed.
    const int reader = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const auto packed = Ampflash({"pack", "--model", "PX-K4200LM", "--title", "t", "--display", program, "-o", out});
    ASSERT_EQ(packed.exit, 0) << packed.err;
    char old[32] = {};
    // pread at offset 0 gets the 12 old bytes; the zeroed buffer keeps them NUL-terminated for
    // EXPECT_STREQ.
    EXPECT_EQ(::pread(reader, old, sizeof old, 0), 12);
    EXPECT_STREQ(old, "the old file");
    ::close(reader);
    const std::string good = ReadFile(out);
    EXPECT_EQ(Ampflash({"check", out}).exit, 0);
    EXPECT_EQ(names(), before);

    // The write fails half way: a file size limit of 512 bytes (its signal
    // ignored, so that the write just fails).
    const std::string command = "trap '' XFSZ; ulimit -f 1; exec '" + clitest::Program("ampflash") +
                                "' pack --model PX-K4200LM --title t2 --display '" + program + "' -o '" + out +
                                "' 2>&1";
    // The shell applies the limit to this child only, and exec makes the program inherit both the
    // limit and the ignored signal. The 4000-byte section alone is over the limit, and 2>&1 puts
    // the message into the pipe read below.
    FILE* shell = popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string said;
    char buf[256];
    while (std::fgets(buf, sizeof buf, shell)) said += buf;
    const int status = pclose(shell);
    // pclose returns the shell's wait status; since exec replaced the shell with the program, this
    // is the program's own exit code 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    EXPECT_NE(said.find("cannot write"), std::string::npos) << said;
    // OUT keeps the bytes of the successful pack, and the directory has the same names as before.
    EXPECT_EQ(ReadFile(out), good);
    EXPECT_EQ(names(), before);
}

// "-o -" sends the file to standard output (the summary to standard error),
// never to a terminal and never to a file named "-".
TEST(PackCommand, DashWritesToStandardOutputButNotToATerminal) {
    TempDir dir;
    const std::string program = dir.File("control.bin");
    WriteFile(program, Pattern(300, 5));
    // Only CONTROL for the second model. The copy packed to ref.BIN is what the piped output must
    // equal byte for byte.
    const std::vector<std::string> args = {"pack", "--model", "MQDX318KPZ", "--title", "t", "--control", program};
    auto with_out = [&](const std::string& o) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-o", o});
        return a;
    };
    ASSERT_EQ(Ampflash(with_out(dir.File("ref.BIN"))).exit, 0);

    const auto piped = Ampflash(with_out("-"));
    EXPECT_EQ(piped.exit, 0) << piped.err;
    EXPECT_EQ(piped.out, ReadFile(dir.File("ref.BIN")));
    // The summary goes to stderr and names the destination "(standard output)" in place of a path.
    EXPECT_TRUE(piped.err.starts_with("(standard output): MQDX318KPZ (file type 2), ")) << piped.err;

    // On a pseudo-terminal, stdout and stderr both land in out, so the refusal message is searched
    // for there.
    const auto terminal = clitest::AmpflashOnTerminal(with_out("-"), {}, 30);
    EXPECT_EQ(terminal.exit, 2);
    EXPECT_NE(terminal.out.find("standard output is a terminal"), std::string::npos) << terminal.out;
    // These 12 bytes are the model name, its NUL and type byte 2, the way a packed file for this
    // model begins. Not finding them shows no file bytes reached the terminal.
    EXPECT_EQ(terminal.out.find(std::string("MQDX318KPZ\0\x02", 12)), std::string::npos) << "no file on the terminal";
    // No file named "-" may appear, neither in the working directory nor beside the inputs.
    EXPECT_FALSE(std::filesystem::exists("-"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("-")));
}

}  // namespace
