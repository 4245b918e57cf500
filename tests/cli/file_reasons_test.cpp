// Why a file was not taken, as a port says why it failed: under the window's
// box on the command line, and in `check --json` as "reason". The boxes are
// the window's own; the reasons are extra.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::Ampflash;
using clitest::TempDir;
using clitest::WriteFile;

// The example file of the format: "PX-K4200LM", title "abc", sections of 4,
// 2 and 2 bytes, both check bytes right.
std::string ExampleFile() {
    const unsigned char bytes[] = {0x50, 0x58, 0x2D, 0x4B, 0x34, 0x32, 0x30, 0x30, 0x4C, 0x4D, 0x00, 0x01, 0x01, 0x02,
                                   0x03, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x23, 0x00, 0x00, 0x26, 0x03, 0x61, 0x62,
                                   0x63, 0xE8, 0x11, 0x12, 0x13, 0x14, 0xA1, 0x21, 0x22, 0xA2, 0x31, 0x32, 0xA3, 0x06};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The header check byte made right again after a change to the header.
std::string FixHeaderCheck(std::string file) {
    const std::size_t n = static_cast<unsigned char>(file[25]);
    unsigned char sum = 0;
    for (std::size_t i = 0; i < 26 + n; ++i) sum = static_cast<unsigned char>(sum + file[i]);
    file[26 + n] = static_cast<char>(0xFE - sum);
    return file;
}

struct Case {
    std::string what;
    std::string path;
    std::string box;     // "CAPTION: TEXT" as the window shows it
    int exit;
    std::string reason;  // the line under the box, after "PATH: "
    std::string kind;    // "reason"."kind" in JSON
};

TEST(FileReasons, EachRefusalSaysWhyUnderTheBoxAndInJson) {
    TempDir dir;
    const std::string example = ExampleFile();
    auto file = [&dir](const std::string& name, const std::string& bytes) {
        WriteFile(dir.File(name), bytes);
        return dir.File(name);
    };
    std::string wrong_model = example;
    wrong_model[11] = 0x03;
    std::string wrong_header_check = example;
    wrong_header_check[29] = static_cast<char>(0xE7);
    std::string wrong_file_check = example;
    wrong_file_check[41] = 0x07;
    std::string long_title = example.substr(0, 30);
    long_title[25] = 10;

    const std::string cannot_open = "FILE OPEN ERROR: Can not open file !";
    const std::string format = "FILE ERROR: File format error !";
    const std::string read = "File error: ReadFile() is failed";
    const Case cases[] = {
        {"missing", dir.File("none.BIN"), cannot_open, 25, "No such file or directory", "no-such-file"},
        {"directory", dir.path(), cannot_open, 25, "a directory, not a file", "not-a-file"},
        {"device", "/dev/zero", cannot_open, 25, "a character device, not a file", "not-a-file"},
        {"empty", file("empty.BIN", ""), format, 26,
         "the file is empty; an update file begins with a 12-byte model identifier", "format"},
        {"short", file("short.BIN", "PX-K4"), format, 26,
         "the file is 5 bytes, shorter than the 12-byte model identifier it begins with", "format"},
        {"unknown model", file("model.BIN", wrong_model), format, 26,
         "the model identifier (bytes 0 to 11) is \"PX-K4200LM\" 00 03; expected \"PX-K4200LM\" 00 01 or "
         "\"MQDX318KPZ\" 00 02",
         "format"},
        {"fixed header cut", file("cut20.BIN", example.substr(0, 20)), read, 19,
         "the file is 20 bytes; its header alone is at least 27 bytes", "format"},
        {"title cut", file("cut30.BIN", long_title), read, 19,
         "the file is 30 bytes; its header, with a title of 10 bytes, is 37 bytes", "format"},
        {"header check byte", file("hcheck.BIN", wrong_header_check), format, 26,
         "the header check byte at offset 29 is 0xE7; expected 0xE8 (the header's bytes, check byte included, add "
         "up to 0xFE)",
         "format"},
        {"file check byte", file("fcheck.BIN", wrong_file_check), format, 26,
         "the file check byte at offset 41 (the last byte) is 0x07; expected 0x06, the sum of bytes 12 to 14",
         "format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = Ampflash({"check", c.path});
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_EQ(r.err, c.box + "\n  " + c.path + ": " + c.reason + "\n");
        EXPECT_NE(r.out.find("reason:   " + c.reason + "\n"), std::string::npos) << r.out;

        const auto j = Ampflash({"check", c.path, "--json"});
        EXPECT_EQ(j.exit, c.exit);
        std::string summary;  // as a JSON string: quotes escaped
        for (char ch : c.path + ": " + c.reason) summary += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        const std::string reason = "\"reason\":{\"kind\":\"" + c.kind + "\",\"file\":\"" + c.path +
                                   "\",\"summary\":\"" + summary + "\"";
        EXPECT_NE(j.out.find(reason), std::string::npos) << j.out;
        EXPECT_EQ(j.out.find("serial"), std::string::npos) << j.out;
    }

    // The system's words and errno, in JSON, for the system's refusals.
    const auto missing = Ampflash({"check", dir.File("none.BIN"), "--json"});
    EXPECT_NE(missing.out.find("\"system\":\"No such file or directory\",\"errno\":2"), std::string::npos)
        << missing.out;

    // A file this user may not read.
    if (geteuid() == 0) {
        chmod(dir.path().c_str(), 0755);
        const std::string guarded = file("guarded.BIN", example);
        chmod(guarded.c_str(), 0600);
        const auto r = clitest::AmpflashAs("nobody", {"check", guarded});
        EXPECT_EQ(r.exit, 25) << r.err;
        EXPECT_EQ(r.err, cannot_open + "\n  " + guarded + ": Permission denied\n");
    }
}

TEST(FileReasons, ASectionBeyondTheEndIsNamedWithTheFileSize) {
    TempDir dir;
    // DECODER starts at 100 in a file of 42 bytes: CONTROL runs from 35 to 98.
    std::string bytes = ExampleFile();
    bytes[24] = 100;
    WriteFile(dir.File("beyond.BIN"), FixHeaderCheck(bytes));
    const auto r = Ampflash({"write", dir.File("beyond.BIN"), "--only", "control", "--port", "sim:beyond"});
    EXPECT_EQ(r.exit, 21) << r.out << r.err;
    EXPECT_NE(r.err.find("File Error: File Format Error !\n  " + dir.File("beyond.BIN") +
                         ": the CONTROL section (bytes 35 to 98) lies beyond the end of the file (42 bytes)\n"),
              std::string::npos)
        << r.err;
}

TEST(FileReasons, AFileHeldByAnotherRunNamesIt) {
    TempDir dir;
    ASSERT_EQ(updatefile::UpdateFileBuilder().ForFileType(1).Title("held").Control(std::vector<std::uint8_t>(64, 1))
                  .Save(dir.File("held.BIN")),
              "");
    int master = -1;
    char pty[256] = {};
    {
        int slave = -1;
        ASSERT_EQ(openpty(&master, &slave, pty, nullptr, nullptr), 0);
        close(slave);
    }
    // A run that holds the file while it waits for an amplifier that does
    // not answer.
    clitest::AmpflashProcess run({"write", dir.File("held.BIN"), "--port", pty, "--only", "control", "--no-wait"});
    ASSERT_TRUE(run.WaitFor("COM1 -> "));
    const auto r = Ampflash({"check", dir.File("held.BIN")});
    EXPECT_EQ(r.exit, 25) << r.err;
    EXPECT_EQ(r.err, "FILE OPEN ERROR: Can not open file !\n  " + dir.File("held.BIN") + ": in use by PID " +
                         std::to_string(run.pid()) + " (ampflash)\n");
    run.Signal(SIGTERM);
    run.Finish();
    close(master);
}

}  // namespace
