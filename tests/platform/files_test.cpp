// CreateFileA, ReadFile, SetFilePointer, GetFileSize and CloseHandle on
// regular files, with the share-mode rule in this process and across
// processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <algorithm>
#include <csignal>

#include "platform/win32/file_snapshot.h"
#include "platform/win32/windows.h"

namespace {

namespace fs = std::filesystem;

// Zero share mode asks that no other handle open the file while this one is open; the tests treat
// it as the exclusive case.
constexpr DWORD kShareNone = 0;
constexpr DWORD kShareRead = 1;  // FILE_SHARE_READ
constexpr DWORD kShareWrite = 2;  // FILE_SHARE_WRITE
// The values Win32 gives CREATE_ALWAYS and FILE_FLAG_OVERLAPPED; the tests expect CreateFileA to
// refuse both with ERROR_INVALID_PARAMETER.
constexpr DWORD kCreateAlways = 2;
constexpr DWORD kFlagOverlapped = 0x40000000u;

// Each test gets a fresh temporary directory holding ten.bin with the ten bytes "0123456789";
// handles taken through Open are tracked so TearDown can close whatever a failed assertion left
// open.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of the buffer in place, which is why the writable string
        // data is passed and then copied into dir_.
        std::string tmpl = (fs::temp_directory_path() / "ampflash-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ten_ = Make("ten.bin", "0123456789");
    }
    void TearDown() override {
        // Handles are closed before the directory is removed, so no handle of this process
        // outlives the files it refers to.
        for (HANDLE h : open_) CloseHandle(h);
        fs::remove_all(dir_);
    }

    // The temporary ofstream is flushed and closed at the end of its statement, so the file is
    // complete when its path is returned.
    std::string Make(const std::string& name, const std::string& content) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    // Defaults to an exclusive reader; only handles that opened are recorded, so TearDown never
    // passes INVALID_HANDLE_VALUE to CloseHandle.
    HANDLE Open(const std::string& path, DWORD share = kShareNone, DWORD access = GENERIC_READ) {
        HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (h != INVALID_HANDLE_VALUE) open_.push_back(h);
        return h;
    }
    // Removing the handle from open_ after a successful close keeps TearDown from closing it a
    // second time.
    void Close(HANDLE h) {
        ASSERT_EQ(CloseHandle(h), TRUE);
        std::erase(open_, h);
    }
    // Returns the bytes read, or an empty string when ReadFile fails; only `ok` tells a failure
    // from a read of nothing.
    std::string ReadAll(HANDLE h, DWORD n, BOOL* ok = nullptr) {
        std::string buf(n, '\0');
        // A count the layer left unset on success would make the result 0xDEAD bytes long instead
        // of passing quietly.
        DWORD got = 0xDEAD;
        BOOL r = ReadFile(h, buf.data(), n, &got, nullptr);
        if (ok) *ok = r;
        buf.resize(r ? got : 0);
        return buf;
    }
    // Current position, through SetFilePointer(0, FILE_CURRENT) with a high part.
    std::int64_t Position(HANDLE h) {
        // A zero distance with a high part returns the current position unchanged; the halves join
        // as high << 32 | low, so high 1, low 2 gives 4294967298, and a position of 0xFFFFFFFF
        // still comes out right because low is zero-extended.
        LONG high = 0;
        DWORD low = SetFilePointer(h, 0, &high, FILE_CURRENT);
        return (static_cast<std::int64_t>(high) << 32) | low;
    }

    fs::path dir_;
    std::string ten_;
    std::vector<HANDLE> open_;
};

// Only OPEN_EXISTING on something that is a regular file gives a handle; every other case must
// fail with its own error code.
TEST_F(Files, CreateFileOpensExistingRegularFilesOnly) {
    // Opening a FIFO for reading blocks until a writer appears, so this case shows the layer
    // rejects it before any blocking open.
    std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        DWORD disposition;
        DWORD flags;
        DWORD error;  // ERROR_SUCCESS: opens
    };
    const Case cases[] = {
        {"an existing file", ten_, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, ERROR_SUCCESS},
        {"no flags", ten_, OPEN_EXISTING, 0, ERROR_SUCCESS},
        {"a missing file", (dir_ / "missing.bin").string(), OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {"a file taken as a directory", ten_ + "/x", OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {"an empty name", "", OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {"a directory", dir_.string(), OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
        {"a FIFO (must not hang)", fifo, OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
        {"creating", ten_, kCreateAlways, 0, ERROR_INVALID_PARAMETER},
        {"overlapped I/O", ten_, OPEN_EXISTING, kFlagOverlapped, ERROR_INVALID_PARAMETER},
    };
    // Handles here are closed directly and never enter open_, so no case leaves one behind for the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h = CreateFileA(c.path.c_str(), GENERIC_READ, kShareNone, nullptr, c.disposition, c.flags, nullptr);
        if (c.error == ERROR_SUCCESS) {
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            EXPECT_NE(h, nullptr);
            EXPECT_EQ(CloseHandle(h), TRUE);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    // A null name must fail like an empty one rather than be dereferenced.
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

// The share rule follows the file, not the name: a hard link and a symbolic link to ten.bin are
// refused just as the same path is.
TEST_F(Files, ShareModeInThisProcess) {
    std::string hard = (dir_ / "hard.bin").string();
    std::string soft = (dir_ / "soft.bin").string();
    ASSERT_EQ(::link(ten_.c_str(), hard.c_str()), 0);
    ASSERT_EQ(::symlink(ten_.c_str(), soft.c_str()), 0);
    struct Case {
        const char* what;
        DWORD first_share;
        std::string second_path;
        DWORD second_share;
        bool second_opens;
    };
    const Case cases[] = {
        {"exclusive, then exclusive", kShareNone, ten_, kShareNone, false},
        {"exclusive, then sharing", kShareNone, ten_, kShareRead, false},
        {"sharing, then exclusive", kShareRead, ten_, kShareNone, false},
        {"both share reading", kShareRead, ten_, kShareRead, true},
        {"exclusive, then through a hard link", kShareNone, hard, kShareNone, false},
        {"exclusive, then through a symbolic link", kShareNone, soft, kShareRead, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first handle always opens with the case's share mode; the second is then checked
        // against it.
        HANDLE first = Open(ten_, c.first_share);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = Open(c.second_path, c.second_share);
        if (c.second_opens) {
            EXPECT_NE(second, INVALID_HANDLE_VALUE);
            if (second != INVALID_HANDLE_VALUE) Close(second);
        } else {
            EXPECT_EQ(second, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
        // The first handle still reads, and once it is closed the file is free.
        EXPECT_EQ(ReadAll(first, 3), "012");
        Close(first);
        // An exclusive open through the second path shows that closing the first handle released
        // the file for every name of it.
        HANDLE again = Open(c.second_path, kShareNone);
        EXPECT_NE(again, INVALID_HANDLE_VALUE);
        if (again != INVALID_HANDLE_VALUE) Close(again);
    }
}

// A child process opens the file, says so, and holds it until told to go.
class Holder {
public:
    // The child reports through ready_ one byte, 'R' when its open worked and 'F' when it failed,
    // then blocks reading hold_ until the parent closes the write end; a pipe or fork failure
    // leaves holding_ false.
    Holder(const std::string& path, DWORD share) {
        if (::pipe(ready_) != 0 || ::pipe(hold_) != 0) return;
        pid_ = ::fork();
        // The child uses CreateFileA directly, since the fixture's Open and its bookkeeping belong
        // to the parent.
        if (pid_ == 0) {
            ::close(ready_[0]);
            ::close(hold_[1]);
            HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
            char c = h == INVALID_HANDLE_VALUE ? 'F' : 'R';
            (void)!::write(ready_[1], &c, 1);
            (void)!::read(hold_[0], &c, 1);
            ::_exit(0);  // the handle goes with the process
        }
        ::close(ready_[1]);
        ::close(hold_[0]);
        char c = 0;
        // The parent has closed its own write end of ready_, so a child that dies before writing
        // makes this read return 0 instead of blocking.
        holding_ = ::read(ready_[0], &c, 1) == 1 && c == 'R';
    }
    ~Holder() { Release(); }
    bool holding() const { return holding_; }
    // Closing hold_[1] gives the child end of file on its read and it exits; waitpid then waits
    // for it, so its handle is gone before the caller's next open; pid_ set to -1 makes the
    // destructor's call a no-op.
    void Release() {
        if (pid_ <= 0) return;
        ::close(hold_[1]);
        ::close(ready_[0]);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    int ready_[2] = {-1, -1};
    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool holding_ = false;
};

// The same four combinations as in one process, with the first handle held by another process.
TEST_F(Files, ShareModeAcrossProcesses) {
    struct Case {
        const char* what;
        DWORD child_share;
        DWORD our_share;
        bool we_open;
    };
    const Case cases[] = {
        {"held exclusively: exclusive open fails", kShareNone, kShareNone, false},
        {"held exclusively: sharing open fails", kShareNone, kShareRead, false},
        {"held sharing: exclusive open fails", kShareRead, kShareNone, false},
        {"held sharing: sharing open works", kShareRead, kShareRead, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new child per case; the explicit Release below ends it before the free-again check,
        // and the destructor then does nothing.
        Holder child(ten_, c.child_share);
        ASSERT_TRUE(child.holding());
        HANDLE h = Open(ten_, c.our_share);
        if (c.we_open) {
            EXPECT_NE(h, INVALID_HANDLE_VALUE);
            if (h != INVALID_HANDLE_VALUE) Close(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
        child.Release();
        h = Open(ten_, kShareNone);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "free again once the other process is gone";
        if (h != INVALID_HANDLE_VALUE) Close(h);
    }
    // And the other way round: while we hold it, another process cannot.
    HANDLE ours = Open(ten_, kShareNone);
    ASSERT_NE(ours, INVALID_HANDLE_VALUE);
    Holder child(ten_, kShareRead);
    EXPECT_FALSE(child.holding());
}

// ReadFile never fails for reaching the end: it returns fewer bytes, or none, and still reports
// success.
TEST_F(Files, ReadFileSucceedsShortAtTheEnd) {
    HANDLE h = Open(ten_);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BOOL ok = FALSE;
    EXPECT_EQ(ReadAll(h, 4, &ok), "0123");
    EXPECT_TRUE(ok);
    EXPECT_EQ(ReadAll(h, 10, &ok), "456789");  // 6 of 10
    EXPECT_TRUE(ok);
    EXPECT_EQ(ReadAll(h, 5, &ok), "");  // at the end: none, still a success
    EXPECT_TRUE(ok);
    // Moving the pointer 5 past the end of the ten-byte file is allowed and gives 15.
    ASSERT_EQ(SetFilePointer(h, 5, nullptr, FILE_END), 15u);
    EXPECT_EQ(ReadAll(h, 1, &ok), "");  // past the end
    EXPECT_TRUE(ok);
    ASSERT_EQ(SetFilePointer(h, -1, nullptr, FILE_END), 9u);
    EXPECT_EQ(ReadAll(h, 1, &ok), "9");
    char c;
    DWORD n = 7;
    // A zero-length read succeeds and must set the count to 0; it starts at 7 to show it is
    // written.
    EXPECT_EQ(ReadFile(h, &c, 0, &n, nullptr), TRUE);
    EXPECT_EQ(n, 0u);

    HANDLE empty = Open(Make("empty.bin", ""));
    ASSERT_NE(empty, INVALID_HANDLE_VALUE);
    // On an empty file, one byte before the end is position -1, refused as a negative seek.
    EXPECT_EQ(SetFilePointer(empty, -1, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(ReadAll(empty, 26, &ok), "");
    EXPECT_TRUE(ok);
}

// Each call is refused for how the handle was opened or for an argument, and each sets its own
// last error.
TEST_F(Files, ReadFileFailsWhereNoReadIsPossible) {
    HANDLE wo = Open(ten_, kShareNone, GENERIC_WRITE);
    ASSERT_NE(wo, INVALID_HANDLE_VALUE);
    BOOL ok = TRUE;
    ReadAll(wo, 4, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    Close(wo);

    HANDLE ro = Open(ten_);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    DWORD n = 9;
    // The count starts at 9 so the test shows a refused write still sets it to 0.
    EXPECT_EQ(WriteFile(ro, "x", 1, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(n, 0u);
    char buf[4];
    // Any non-null OVERLAPPED pointer is refused, since the layer does no overlapped I/O.
    EXPECT_EQ(ReadFile(ro, buf, 4, &n, reinterpret_cast<OVERLAPPED*>(buf)), FALSE);  // no overlapped I/O
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ReadFile(ro, nullptr, 4, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The steps run in order on one handle, each starting where the one before left the pointer, or
// where a refused step kept it.
TEST_F(Files, SetFilePointerMovesAndRefuses) {
    HANDLE h = Open(ten_);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    constexpr DWORD kBad = INVALID_SET_FILE_POINTER;
    struct Step {
        const char* what;
        DWORD method;
        LONG low;
        bool with_high;
        LONG high;
        DWORD result;
        DWORD error;
        std::int64_t position;  // afterwards
        LONG high_out;
    };
    // Traced: 3, then +2 is 5, -4 is 1; -2 would be -1, refused, still 1; end-1 is 9; end+100 is
    // 110; BEGIN -1 without a high part is a negative distance, still 110; high 1, low 2 is 4 GiB
    // + 2, returning 2 with high 1; high 0, low -1 is 4294967295, whose low half equals
    // INVALID_SET_FILE_POINTER; then high -1 from there reaches -1, refused.
    const Step steps[] = {
        {"from the start", FILE_BEGIN, 3, false, 0, 3, ERROR_SUCCESS, 3, 0},
        {"forward from here", FILE_CURRENT, 2, false, 0, 5, ERROR_SUCCESS, 5, 0},
        {"back from here", FILE_CURRENT, -4, false, 0, 1, ERROR_SUCCESS, 1, 0},
        {"before the start: refused, not moved", FILE_CURRENT, -2, false, 0, kBad, ERROR_NEGATIVE_SEEK, 1, 0},
        {"from the end", FILE_END, -1, false, 0, 9, ERROR_SUCCESS, 9, 0},
        {"past the end is allowed", FILE_END, 100, false, 0, 110, ERROR_SUCCESS, 110, 0},
        {"negative 32-bit distance", FILE_BEGIN, -1, false, 0, kBad, ERROR_NEGATIVE_SEEK, 110, 0},
        {"high part: 4 GiB + 2", FILE_BEGIN, 2, true, 1, 2, ERROR_SUCCESS, (1LL << 32) + 2, 1},
        {"high part makes 0xFFFFFFFF a position", FILE_BEGIN, -1, true, 0, kBad, ERROR_SUCCESS, 0xFFFFFFFFLL, 0},
        {"high part negative: before the start", FILE_CURRENT, 0, true, -1, kBad, ERROR_NEGATIVE_SEEK,
         0xFFFFFFFFLL, -1},
        {"beyond 32 bits without a high part", FILE_CURRENT, 1, false, 0, kBad, ERROR_INVALID_PARAMETER,
         0xFFFFFFFFLL, 0},
        {"no such method", 3, 0, false, 0, kBad, ERROR_INVALID_PARAMETER, 0xFFFFFFFFLL, 0},
        {"back to the start", FILE_BEGIN, 0, false, 0, 0, ERROR_SUCCESS, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        LONG high = s.high;
        DWORD r = SetFilePointer(h, s.low, s.with_high ? &high : nullptr, s.method);
        EXPECT_EQ(r, s.result);
        // The last error is read only when the result is INVALID_SET_FILE_POINTER, and the
        // 0xFFFFFFFF step expects ERROR_SUCCESS there, so a successful move must clear the last
        // error.
        if (r == kBad) {
            EXPECT_EQ(GetLastError(), s.error);
        }
        // Without a pointer for the high part there is nothing to check; with one, a refused move
        // leaves it as passed in.
        if (s.with_high) {
            EXPECT_EQ(high, s.high_out);
        }
        EXPECT_EQ(Position(h), s.position);
    }
    // After the return to 0, reads start from the first byte again.
    EXPECT_EQ(ReadAll(h, 2), "01");
}

// The high half is written on each call (77 becomes 0), and may be left out; an invalid handle
// gives INVALID_FILE_SIZE with ERROR_INVALID_HANDLE.
TEST_F(Files, GetFileSizeGivesBothHalves) {
    HANDLE h = Open(ten_);
    DWORD high = 77;
    EXPECT_EQ(GetFileSize(h, &high), 10u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(GetFileSize(h, nullptr), 10u);
    HANDLE empty = Open(Make("empty.bin", ""));
    EXPECT_EQ(GetFileSize(empty, &high), 0u);
    EXPECT_EQ(GetFileSize(INVALID_HANDLE_VALUE, &high), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Files, FilesBeyond4GiBUse64BitOffsets) {
    // 4 GiB + 7 bytes, made sparse by ftruncate, with one 'Z' at 4 GiB + 3 so a read can prove the
    // high half of the position was used.
    const std::int64_t kSize = (1LL << 32) + 7;
    std::string big = (dir_ / "big.bin").string();
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    bool made = ::ftruncate(fd, kSize) == 0 && ::pwrite(fd, "Z", 1, (1LL << 32) + 3) == 1;
    ::close(fd);
    // Skipped rather than failed, as the file system's refusal says nothing about the layer.
    if (!made) GTEST_SKIP() << "this file system refuses a sparse file over 4 GiB";

    HANDLE h = Open(big);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD high = 0;
    // The size splits as high 1, low 7.
    EXPECT_EQ(GetFileSize(h, &high), 7u);
    EXPECT_EQ(high, 1u);
    LONG pos_high = 1;
    EXPECT_EQ(SetFilePointer(h, 3, &pos_high, FILE_BEGIN), 3u);
    EXPECT_EQ(ReadAll(h, 2), std::string("Z\0", 2));
    pos_high = -1;  // 1 byte before the end, as a 64-bit distance
    // 4 GiB + 7 - 1 = 4 GiB + 6, returned as low 6 with the high part set to 1.
    EXPECT_EQ(SetFilePointer(h, -1, &pos_high, FILE_END), 6u);
    EXPECT_EQ(pos_high, 1);
    // One byte remains before the end, so asking for 4 returns only the last zero byte.
    EXPECT_EQ(ReadAll(h, 4), std::string(1, '\0'));
    // Without a high part the end lies out of reach.
    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    // Without a high part a position above 32 bits cannot be returned, so the move is refused.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A closed handle's value is not handed out again, so a stale copy of it can never reach another
// open file.
TEST_F(Files, HandlesAreNeverReusedAndCloseOnce) {
    HANDLE a = Open(ten_);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    Close(a);
    HANDLE b = Open(ten_);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    EXPECT_NE(a, b) << "a closed handle's value is not handed out again";
    EXPECT_NE(b, nullptr);

    // The stale handle is dead: closing or reading it fails and leaves b alone.
    EXPECT_EQ(CloseHandle(a), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    char c;
    DWORD n = 5;
    // The count starts at 5 to show that a read on a dead handle sets it to 0.
    EXPECT_EQ(ReadFile(a, &c, 1, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SetFilePointer(a, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The failed calls on the stale handle left b's position at the start.
    EXPECT_EQ(ReadAll(b, 2), "01");

    Close(b);
    EXPECT_EQ(CloseHandle(b), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Neither INVALID_HANDLE_VALUE nor null is ever a handle that closes.
    EXPECT_EQ(CloseHandle(INVALID_HANDLE_VALUE), FALSE);
    EXPECT_EQ(CloseHandle(nullptr), FALSE);
}

}  // namespace

namespace {

// A section is streamed one byte per ReadFile. Whatever the layer does to
// make that cheap, every byte must come in order, across seeks and position
// queries, up to a short read at the end.
TEST_F(Files, ByteByByteReadsStayExactAcrossSeeks) {
    // 200 KiB + 7 = 204807 bytes; the i / 251 term shifts the pattern so it does not repeat every
    // 256 bytes, and a byte from the wrong offset shows as a mismatch.
    std::string content(200 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    const std::string path = Make("big.bin", content);
    HANDLE h = Open(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    struct Step {
        LONG seek_to;  // -1: carry on from where the last step stopped
        std::size_t bytes;
    };
    // Traced: seek 1000 and read 70000 ends at 71000, 5 more at 71005; seek back to 3 and 40 ends
    // at 43; 100000 more ends at 100043; seek 150000 leaves only 54807 bytes, so that step ends at
    // the end of the file, 204807.
    const Step steps[] = {{1000, 70000}, {-1, 5}, {3, 40}, {-1, 100000}, {150000, 70000}};
    std::size_t pos = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "seek " << s.seek_to << " bytes " << s.bytes);
        if (s.seek_to >= 0) {
            ASSERT_EQ(SetFilePointer(h, s.seek_to, nullptr, FILE_BEGIN), static_cast<DWORD>(s.seek_to));
            pos = static_cast<std::size_t>(s.seek_to);
        }
        // The loop also stops at the end of the content, where the step asks for more than is
        // left.
        for (std::size_t i = 0; i < s.bytes && pos < content.size(); i++, pos++) {
            unsigned char b = 0;
            DWORD got = 0;
            ASSERT_EQ(ReadFile(h, &b, 1, &got, nullptr), TRUE);
            ASSERT_EQ(got, 1u);
            ASSERT_EQ(b, static_cast<unsigned char>(content[pos])) << "at " << pos;
        }
        // The handle's position is where the reads stopped, not where the
        // layer has read ahead to.
        EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), static_cast<DWORD>(pos));
    }
    // Past the end: a successful read of nothing.
    unsigned char b = 0;
    // Preset to 99 to show the count is written as 0.
    DWORD got = 99;
    EXPECT_EQ(ReadFile(h, &b, 1, &got, nullptr), TRUE);
    EXPECT_EQ(got, 0u);
}

}  // namespace

namespace {

// What other programs do to a file that a handle has open: none of them
// asks for a lock.
void OverwriteInPlace(const std::string& path, const std::string& bytes) {  // as cp does
    // O_TRUNC rewrites the same file in place, so the inode the handle opened is the one that
    // changes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}
// O_APPEND adds at the end of the same file, growing it under the open handle.
void Append(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A handle that reads a file and lets nobody write it reads the file as it
// was at the open, whatever happens to the path afterwards, and reports the
// size it had then.
TEST_F(Files, AnExclusiveReaderKeepsTheBytesItOpened) {
    // Each change is made after the handle has read two bytes, so the rest of the read and the
    // size show whether the handle saw it.
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> change;
    };
    const Case cases[] = {
        {"overwritten in place", [](const std::string& p) { OverwriteInPlace(p, "abc"); }},
        {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 3), 0); }},
        {"appended to", [](const std::string& p) { Append(p, "XYZ"); }},
        {"renamed over",
         [](const std::string& p) {
             const std::string other = p + ".new";
             std::ofstream(other, std::ios::binary) << "another file";
             ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
         }},
        {"deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        // Neither share mode lets another handle write, so both make the handle an exclusive
        // reader.
        for (DWORD share : {kShareNone, kShareRead}) {
            SCOPED_TRACE(testing::Message() << c.what << ", share mode " << share);
            // The file is made again for each pair, since deletion and renaming destroy or replace
            // the one before.
            const std::string path = Make("changing.bin", "0123456789");
            HANDLE h = Open(path, share);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(ReadAll(h, 2), "01");
            c.change(path);
            // The read goes on from 2 and returns the eight remaining original bytes even after a
            // truncation to 3 or a deletion.
            EXPECT_EQ(ReadAll(h, 20), "23456789");
            DWORD high = 7;
            // The size is the 10 bytes of the open, whatever the path now holds.
            EXPECT_EQ(GetFileSize(h, &high), 10u);
            EXPECT_EQ(high, 0u);
            EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_END), 9u);
            EXPECT_EQ(ReadAll(h, 1), "9");
            Close(h);
        }
    }
}

// A handle that may write, or that lets others write, works on the file
// itself and sees their changes.
TEST_F(Files, WritersAndSharedWritingSeeTheFileItself) {
    struct Case {
        const char* what;
        DWORD access, share;
    };
    // One handle lets others write and the other may write itself; in both the handle is expected
    // to carry no copy.
    const Case cases[] = {
        {"reader sharing writes", GENERIC_READ, kShareRead | kShareWrite},
        {"reader and writer", GENERIC_READ | GENERIC_WRITE, kShareNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Make("live.bin", "0123456789");
        HANDLE h = Open(path, c.share, c.access);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // A snapshot id of 0 is what these tests treat as a handle on the file itself.
        EXPECT_EQ(platform::FileSnapshotId(h), 0u);
        OverwriteInPlace(path, "abcdef");
        // The read starts at position 0, so the overwrite's six bytes are all that comes back.
        EXPECT_EQ(ReadAll(h, 20), "abcdef");
        EXPECT_EQ(GetFileSize(h, nullptr), 6u);
        Close(h);
    }
}

// Closing a reader and opening the same name again reads the same copy when
// the file has not changed meanwhile, and a new one when it has; either way
// the new handle reads the file as it is at its own open.
TEST_F(Files, AReopenReadsTheSameCopyOnlyOfAnUnchangedFile) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> between;  // after the close, before the reopen
        bool same_copy;
        std::string reads;
    };
    // Only the unchanged file keeps the same copy; each change gives a new one holding the changed
    // bytes.
    const Case cases[] = {
        {"unchanged", [](const std::string&) {}, true, "0123456789"},
        {"overwritten in place", [](const std::string& p) { OverwriteInPlace(p, "abcdefghi"); }, false, "abcdefghi"},
        {"appended to", [](const std::string& p) { Append(p, "X"); }, false, "0123456789X"},
        {"renamed over",
         [](const std::string& p) {
             std::ofstream(p + ".new", std::ios::binary) << "9876543210";
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         },
         false, "9876543210"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Make("again.bin", "0123456789");
        HANDLE first = Open(path);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        // A plain exclusive reader carries a copy, shown by a nonzero id.
        const std::uint64_t id = platform::FileSnapshotId(first);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(ReadAll(first, 4), "0123");  // a position that the reopen must not inherit
        Close(first);
        c.between(path);
        HANDLE again = Open(path);
        ASSERT_NE(again, INVALID_HANDLE_VALUE);
        // The id matches the closed handle's only in the unchanged case.
        EXPECT_EQ(platform::FileSnapshotId(again) == id, c.same_copy);
        EXPECT_NE(platform::FileSnapshotId(again), 0u);
        // Twenty are asked from position 0, so the whole current content comes back.
        EXPECT_EQ(ReadAll(again, 20), c.reads);
        Close(again);
    }
    // The copy is handed on to the very next open only: another file's open
    // in between, and the same name gets a copy of its own.
    const std::string path = Make("again.bin", "0123456789");
    HANDLE first = Open(path);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    const std::uint64_t id = platform::FileSnapshotId(first);
    Close(first);
    // The open of ten.bin between the close and the reopen is what gives the same name a new copy.
    HANDLE other = Open(ten_);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    HANDLE again = Open(path);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_NE(platform::FileSnapshotId(again), id);
    // A null handle has no copy.
    EXPECT_EQ(platform::FileSnapshotId(nullptr), 0u);
}

// The copy has no name: nothing of it shows beside the file or in the
// temporary directory while the handle is open, and nothing is left when the
// process that held it dies.
TEST_F(Files, TheCopyHasNoNameAndGoesWithTheProcess) {
    // The names are sorted so the listings compare equal whatever order the directory yields.
    auto listing = [this] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listing();
    ::setenv("TMPDIR", dir_.c_str(), 1);  // wherever the copy goes, it goes here
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child opens ten.bin exclusively, reports whether it got a copy, then pauses so it is
    // killed while holding it.
    const pid_t child = ::fork();
    if (child == 0) {
        HANDLE h = CreateFileA(ten_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        const char c = platform::FileSnapshotId(h) != 0 ? 'R' : 'F';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The parent waits for the child's report before listing, so the copy exists when the
    // directory is checked.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, 'R') << "the child's handle reads a copy";
    EXPECT_EQ(listing(), before) << "while the copy is open";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::unsetenv("TMPDIR");
    // SIGKILL runs no cleanup in the child, so nothing of the copy may be left in the directory
    // that TMPDIR pointed at.
    EXPECT_EQ(listing(), before) << "after its process was killed";
}

}  // namespace
