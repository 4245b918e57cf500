// A file opened by an inherited handle's number (what each unit of a write on
// many units reads its checked copy through), on Windows's calls.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/inherited_file.h"
#include "platform/win32/windows.h"

namespace {

constexpr char kBytes[] = "0123456789abcdef";
constexpr DWORD kSize = sizeof kBytes - 1;

class InheritedFile : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[MAX_PATH + 1];
        ASSERT_NE(::GetTempPathA(sizeof dir, dir), 0u);
        char name[MAX_PATH + 1];
        ASSERT_NE(::GetTempFileNameA(dir, "tst", 0, name), 0u);
        path_ = name;
        HANDLE out = ::CreateFileA(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        DWORD put = 0;
        ASSERT_TRUE(::WriteFile(out, kBytes, kSize, &put, nullptr));
        ::CloseHandle(out);
        held_ = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (held_ != INVALID_HANDLE_VALUE) CloseHandle(held_);
        ::DeleteFileA(path_.c_str());
    }
    std::string path_;
    HANDLE held_ = INVALID_HANDLE_VALUE;
};

TEST_F(InheritedFile, EachOpenReadsItWholeWhereverTheOthersStand) {
    char got[kSize] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(held_, got, 5, &n, nullptr));  // the held handle moves on
    const std::string name = platform::win32::InheritedFileName(held_);
    // As the window opens its file: for reading, sharing nothing.
    HANDLE a = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE b = CreateFileA(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(b, INVALID_HANDLE_VALUE) << GetLastError();
    for (HANDLE h : {a, b}) {
        ASSERT_TRUE(ReadFile(h, got, kSize, &n, nullptr));
        EXPECT_EQ(std::string(got, n), kBytes);
        CloseHandle(h);
    }
}

TEST_F(InheritedFile, NobodyWritesItAndANumberThatIsNoFileOpensNothing) {
    const std::string name = platform::win32::InheritedFileName(held_);
    EXPECT_EQ(CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Not even by its name: the held handle lets no writer in.
    HANDLE w = ::CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    if (w != INVALID_HANDLE_VALUE) ::CloseHandle(w);

    HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const std::string other = platform::win32::InheritedFileName(event);
    EXPECT_EQ(CreateFileA(other.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    ::CloseHandle(event);
}

}  // namespace
