// ampflash-bench-files: how long opening an update file takes now that a
// handle that reads a file without letting others write it reads a private
// copy taken at its open.
//
//   ampflash-bench-files [--dir DIR] [--repeat N]
//
// In DIR (default: $TMPDIR or /tmp) it makes an 8 MiB file of data and a
// 1 GiB sparse file (4 KiB of data at each end, a hole between), then times
// CreateFileA as FILE SELECT calls it (GENERIC_READ, no sharing), and the
// reopen right after the close, which reads the same copy. Prints the median
// and the slowest of N opens each, with the file in the page cache (as right
// after a download or a copy) and dropped from it; asserts nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

HANDLE Open(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

bool MakeFile(const std::string& path, std::uint64_t size, bool sparse) {
    if (size < 4096) sparse = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    bool ok = true;
    if (sparse) {
        ok = ::pwrite(fd, chunk.data(), 4096, 0) == 4096 &&
             ::pwrite(fd, chunk.data(), 4096, static_cast<off_t>(size - 4096)) == 4096;
    } else {
        for (std::uint64_t at = 0; ok && at < size; at += chunk.size()) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
            ok = ::write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
        }
    }
    ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Drops the file's pages from the page cache: the next copy reads the disk.
void DropFromCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

struct Figures {
    double median = 0, slowest = 0;
};

Figures Summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    int repeat = 9;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: ampflash-bench-files [--dir DIR] [--repeat N]\n");
            return 2;
        }
    }
    std::string work = dir + "/ampflash-bench-files.XXXXXX";
    if (!::mkdtemp(work.data())) {
        std::fprintf(stderr, "ampflash-bench-files: cannot make a directory in %s: %s\n", dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    struct Case {
        const char* name;
        std::uint64_t size;
        bool sparse;
    };
    const Case cases[] = {{"8 MiB", 8ull << 20, false}, {"1 GiB sparse", 1ull << 30, true}};
    std::printf("file open (FILE SELECT's CreateFileA) in %s, %d times each\n", dir.c_str(), repeat);
    int status = 0;
    for (const Case& c : cases) {
        const std::string path = work + "/file.bin";
        if (!MakeFile(path, c.size, c.sparse)) {
            std::fprintf(stderr, "ampflash-bench-files: cannot make the %s file\n", c.name);
            status = 1;
            continue;
        }
        // Another file's open between two rounds: a copy is handed on only
        // to the very next open, so each round's first open copies afresh.
        const std::string other = work + "/other.bin";
        MakeFile(other, 16, false);
        std::vector<double> open_ms, reopen_ms, cold_ms;
        // One open and close of the file, timed into `ms`; false if it failed.
        auto timed = [&path](std::vector<double>* ms) {
            const auto t0 = Clock::now();
            HANDLE h = Open(path);
            const auto t1 = Clock::now();
            if (h == INVALID_HANDLE_VALUE) return false;
            CloseHandle(h);
            ms->push_back(Ms(t1 - t0));
            return true;
        };
        for (int i = 0; i < repeat; ++i) {
            CloseHandle(Open(other));
            DropFromCache(path);
            bool ok = timed(&cold_ms);
            CloseHandle(Open(other));
            ok = ok && timed(&open_ms) && timed(&reopen_ms);  // the reopen: the same copy
            if (!ok) {
                status = 1;
                break;
            }
        }
        if (open_ms.empty()) continue;
        const Figures k = Summarise(cold_ms), o = Summarise(open_ms), r = Summarise(reopen_ms);
        std::printf("  %-13s open %7.2f ms (slowest %7.2f), not cached %7.2f ms (slowest %7.2f);"
                    " reopen after close %5.3f ms\n",
                    c.name, o.median, o.slowest, k.median, k.slowest, r.median);
        std::filesystem::remove(path);
    }
    std::filesystem::remove_all(work);
    return status;
}
