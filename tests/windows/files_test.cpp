// Files on Windows: the system's file calls reach kernel32 (through the test
// hooks), Windows's sharing keeps a checked file as it was, and a file that
// cannot be opened gets the system's record with Windows's reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file_failure.h"
#include "platform/win32/call_hooks.h"
#include "platform/win32/file_snapshot.h"
#include "platform/win32/windows.h"

namespace {

namespace fs = std::filesystem;

class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ampflash-files-" + std::to_string(::GetCurrentProcessId()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        platform::ClearWin32CallHooks();
        fs::remove_all(dir_);
    }
    std::string Put(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // As the update file is opened: for reading, others may read only.
    static HANDLE OpenToRead(const std::string& path, DWORD share = FILE_SHARE_READ) {
        return CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
    }
    fs::path dir_;
};

TEST_F(WindowsFiles, TheSystemsCallsReachKernel32ThroughTheHooks) {
    const std::string path = Put("update.bin", "0123456789");
    std::vector<std::string> calls;
    platform::SetWin32CallObserver([&](const std::string& f, HANDLE) { calls.push_back(f); });
    HANDLE h = OpenToRead(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(h, nullptr), 10u);
    EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
    char buf[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(std::string(buf, got), "456789");
    // A call a test fails does nothing and says ERROR_GEN_FAILURE.
    platform::FailWin32Call("GetFileSize");
    EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(calls, (std::vector<std::string>{"CreateFileA", "GetFileSize", "SetFilePointer", "ReadFile",
                                               "GetFileSize", "CloseHandle"}));
}

TEST_F(WindowsFiles, AFileThatIsReadLetsNobodyWriteAndKeepsItsCopy) {
    const std::string path = Put("update.bin", "first");
    HANDLE reader = OpenToRead(path);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const std::uint64_t checked = platform::FileSnapshotId(reader);
    EXPECT_NE(checked, 0u);
    // Windows refuses a writer while the reader holds the file.
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CloseHandle(reader);

    // Opened again, unchanged: the same copy. Changed in between: another.
    HANDLE again = OpenToRead(path);
    EXPECT_EQ(platform::FileSnapshotId(again), checked);
    CloseHandle(again);
    Put("update.bin", "second, longer");
    HANDLE changed = OpenToRead(path);
    EXPECT_NE(platform::FileSnapshotId(changed), checked);
    CloseHandle(changed);

    // A handle that lets others write reads the file in place: no copy.
    HANDLE shared = OpenToRead(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::FileSnapshotId(shared), 0u);
    CloseHandle(shared);
}

TEST_F(WindowsFiles, AFileThatCannotBeReadGetsWindowsReason) {
    struct Case {
        const char* what;
        std::string path;
        DWORD error;
        platform::FileFailureKind kind;
        const char* reason;  // part of it
    };
    const Case cases[] = {
        {"missing", (dir_ / "missing.bin").string(), ERROR_FILE_NOT_FOUND, platform::FileFailureKind::kNoSuchFile,
         "(Windows error 2)"},
        {"a device", "NUL", ERROR_ACCESS_DENIED, platform::FileFailureKind::kNotAFile, "a device, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h = OpenToRead(c.path);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        const auto failure = platform::TakeFileFailure();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, c.kind);
        EXPECT_EQ(failure->path, c.path);
        EXPECT_NE(failure->reason.find(c.reason), std::string::npos) << failure->reason;
    }
}

}  // namespace
