// The update file check on files near and past 4 GiB, made sparse with
// POSIX calls; the reads are counted in /proc/self/io.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/updatefile/check_fixture.h"

namespace ampflash::test::check {
namespace {

TEST_F(CheckUpdateFileTest, LargeFileIsCheckedWithoutReadingItsSections) {
    // Just under 4 GiB, mostly a hole: the DECODER section runs to the end.
    constexpr std::uint64_t kSize = 0xFFFFFF00ull;
    const Bytes small = Built(Example42());
    const std::string path = (dir_ / "LARGE.BIN").string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const bool sized = ::ftruncate(fd, static_cast<off_t>(kSize)) == 0;
    struct stat st {};
    ::fstat(fd, &st);
    if (!sized || static_cast<std::uint64_t>(st.st_blocks) * 512 > (1u << 20)) {
        ::close(fd);
        GTEST_SKIP() << "the file system here cannot hold a sparse file of " << kSize << " bytes";
    }
    // Header and sections up to the DECODER section at the start, the pad
    // and the file check byte at the very end.
    ASSERT_EQ(::pwrite(fd, small.data(), 40, 0), 40);
    ASSERT_EQ(::pwrite(fd, small.data() + 40, 2, static_cast<off_t>(kSize - 2)), 2);
    ::close(fd);

    auto read_so_far = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value) {
            if (key == "rchar:") return value;
        }
        return std::uint64_t{0};
    };
    // The open copies the file's data extents (two blocks here); the check
    // itself reads only from the handle.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    UpdateFileInfo info;
    const std::uint64_t before = read_so_far();
    const int result = form->CheckUpdateFile(h, &info);
    const std::uint64_t read = read_so_far() - before;
    EXPECT_EQ(CloseHandle(h), TRUE);
    ExpectOutcome(result, 1, kNoError);
    // 1 + 26 + 4 bytes of the file, and the few hundred of /proc/self/io.
    EXPECT_LT(read, 4096u) << "bytes read";
    EXPECT_EQ(static_cast<std::uint32_t>(info.DecoderSize), kSize - 38 - 2);
}

// A file of 4 GiB or more is no update file, whatever its low 32 bits make
// of it. These are made to pass every other step if the size were taken
// modulo 4 GiB: the example at the start, and a file check byte equal to
// byte 0, which is what a last-byte read that cannot reach the end returns.
TEST_F(CheckUpdateFileTest, FilesOf4GiBOrMoreAreRefused) {
    const Bytes head = Built(Example42().SumBytes(0x50, 0x00, 0x00));  // 'P', the first byte
    for (const std::uint64_t size : {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + head.size()}) {
        SCOPED_TRACE(size);
        const std::string path = (dir_ / "HUGE.BIN").string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const bool made = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
                          ::ftruncate(fd, static_cast<off_t>(size)) == 0;
        ::close(fd);
        if (!made) GTEST_SKIP() << "this file system refuses a sparse file of " << size << " bytes";
        boxes.calls.clear();
        UpdateFileInfo info;
        ExpectOutcome(CheckPath(path, &info), 0, 16);
    }
}

}  // namespace
}  // namespace ampflash::test::check
