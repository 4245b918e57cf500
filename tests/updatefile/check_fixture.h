// The update file check's fixture: a shown window, update files written to a
// directory of the test's own, and the one box a refusal gives.
#pragma once

#include <gtest/gtest.h>  // first: the Windows build routes Win32 names it also uses
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/call_hooks.h"
#include "tests/support/fixtures.h"
#include "tests/updatefile/example_files.h"
#include "updatefile/builder/update_file_builder.h"

namespace ampflash::test::check {

using updatefile::Bytes;
using updatefile::UpdateFileBuilder;
using updatefile::test::Example42;

inline Bytes Built(const UpdateFileBuilder& b) {
    auto r = b.Build();
    EXPECT_TRUE(r.ok()) << r.error;
    return r.bytes;
}

constexpr int kNoError = -1;

struct Box {
    const char* text;
    const char* caption;
};
inline Box BoxFor(int code) {
    if (code == 9) return {"ReadFile() is failed", "File error"};
    return {"File format error !", "FILE ERROR"};
}

class CheckUpdateFileTest : public ampflash::test::Form1Test {
protected:
    void SetUp() override {
        Form1Test::SetUp();
        dir_ = std::filesystem::temp_directory_path() /
               ("ampflash-check-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        platform::ClearWin32CallHooks();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        Form1Test::TearDown();
    }

    std::string Write(const Bytes& bytes, const std::string& name = "UPDATE.BIN") {
        const auto path = (dir_ / name).string();
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        f.close();
        EXPECT_TRUE(f.good()) << path;
        return path;
    }

    // Opens `path` as FILE SELECT does, runs the check on a record full of
    // 0xCC, and closes the handle again (which must still be open).
    int CheckPath(const std::string& path, UpdateFileInfo* info) {
        std::memset(info, 0xCC, sizeof *info);
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                               nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
        if (h == INVALID_HANDLE_VALUE) return -1;
        const int result = form->CheckUpdateFile(h, info);
        platform::ClearWin32CallHooks();
        EXPECT_EQ(CloseHandle(h), TRUE) << "the check must leave the handle open";
        return result;
    }
    int Check(const Bytes& bytes, UpdateFileInfo* info) { return CheckPath(Write(bytes), info); }

    // The outcome as a whole: the result and, for a refusal, exactly one box
    // with the message of `error`, owned by the window, warning style.
    void ExpectOutcome(int result, int expected_result, int error) {
        EXPECT_EQ(result, expected_result);
        if (error == kNoError) {
            EXPECT_TRUE(boxes.calls.empty()) << "unexpected box: " << boxes.calls[0].text;
            return;
        }
        ASSERT_EQ(boxes.calls.size(), 1u);
        const auto& call = boxes.calls[0];
        EXPECT_EQ(call.text, BoxFor(error).text);
        EXPECT_EQ(call.caption, BoxFor(error).caption);
        EXPECT_EQ(call.type, MB_OK | MB_ICONWARNING);
        EXPECT_EQ(call.owner, form->Handle());
    }

    std::filesystem::path dir_;
};
}  // namespace ampflash::test::check
