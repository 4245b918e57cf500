// Writing a file whole on Windows: the new bytes replace the old in one step,
// and a failure leaves the old file and nothing beside it.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/whole_file.h"

namespace {

namespace fs = std::filesystem;

class WholeFileOnWindows : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ampflash-whole-" + std::to_string(::GetCurrentProcessId()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int Entries() const {
        int n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
        return n;
    }
    fs::path dir_;
};

TEST_F(WholeFileOnWindows, NewAndReplacedFilesHoldExactlyTheBytes) {
    const fs::path path = dir_ / "out.bin";
    const std::string bytes("\x00\x01\r\n\xff", 5);  // no text-mode translation
    EXPECT_EQ(platform::WriteFileWhole(path.string(), bytes), "");
    EXPECT_EQ(Read(path), bytes);
    EXPECT_EQ(platform::WriteFileWhole(path.string(), "shorter"), "");
    EXPECT_EQ(Read(path), "shorter");
    EXPECT_EQ(Entries(), 1);
}

TEST_F(WholeFileOnWindows, AFailureLeavesTheOldFileAndNoOther) {
    const fs::path path = dir_ / "held.bin";
    ASSERT_EQ(platform::WriteFileWhole(path.string(), "old"), "");
    // Another program has it open without letting it be replaced.
    HANDLE held = ::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::string why = platform::WriteFileWhole(path.string(), "new");
    ::CloseHandle(held);
    EXPECT_NE(why.find("cannot replace " + path.string() + ": "), std::string::npos) << why;
    EXPECT_NE(why.find("(Windows error "), std::string::npos) << why;
    EXPECT_EQ(Read(path), "old");
    EXPECT_EQ(Entries(), 1);
}

TEST_F(WholeFileOnWindows, ADeviceIsWrittenInPlace) {
    EXPECT_EQ(platform::WriteFileWhole("NUL", "bytes"), "");
    EXPECT_EQ(Entries(), 0);
}

}  // namespace
