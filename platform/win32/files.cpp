// CreateFileA, SetFilePointer and GetFileSize on regular files, with the
// share-mode rule: while a file is open with share mode 0 no other open of it
// succeeds, in this process or another.
//
// In this process the rule is kept exactly, by a table of open files keyed by
// device and inode (so a hard link or a second path to the file counts as the
// same file). Across processes every open also takes a flock() on its own
// open file description: exclusive for share mode 0, shared otherwise. flock
// works on read-only descriptors (an fcntl write lock would need write
// access), and two descriptions conflict even inside one process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/serial/serial_device.h"
#include "platform/win32/handle_table.h"

namespace platform::win32 {
namespace {

// dwShareMode bits (Win32 values).
constexpr DWORD kFileShareRead = 0x1;
constexpr DWORD kFileShareWrite = 0x2;

// read()/write() move at most this much per call; a DWORD count can be 4 GiB.
constexpr std::size_t kMaxChunk = 1u << 30;

// Read-ahead for sequential scans. A section is streamed one byte per
// ReadFile; a system call per byte costs more CPU than the line itself at
// 57600 bps. Once a handle has made this many small reads in a row without a
// seek, small reads are served from a buffer filled this much at a time. A
// header check (a seek and one or two reads) never triggers it, so it reads
// only the bytes it asks for.
constexpr int kReadAheadAfter = 16;
constexpr std::size_t kReadAheadSize = 64 * 1024;

using FileKey = std::pair<dev_t, ino_t>;

struct ShareEntry {
    std::uint64_t id;
    DWORD access;
    DWORD share;
};

struct ShareTable {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<FileKey, std::vector<ShareEntry>> open;
};

ShareTable& shares() {
    static ShareTable* t = new ShareTable;
    return *t;
}

// Win32's rule: each side's access must be allowed by the other's share mode.
bool Compatible(const ShareEntry& held, DWORD access, DWORD share) {
    auto allows = [](DWORD share_mode, DWORD acc) {
        if ((acc & GENERIC_READ) && !(share_mode & kFileShareRead)) return false;
        if ((acc & GENERIC_WRITE) && !(share_mode & kFileShareWrite)) return false;
        return true;
    };
    return allows(held.share, access) && allows(share, held.access);
}

DWORD ErrorFromErrno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
        case ENXIO:
        case ENODEV:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
        case EOVERFLOW:
            return ERROR_INVALID_PARAMETER;
        default:
            return ERROR_GEN_FAILURE;
    }
}

class FileObject final : public KernelObject {
public:
    FileObject(int fd, DWORD access, FileKey key, std::uint64_t share_id)
        : fd_(fd), access_(access), key_(key), share_id_(share_id) {}

    ~FileObject() override {
        {
            ShareTable& t = shares();
            std::lock_guard lock(t.mutex);
            auto it = t.open.find(key_);
            if (it != t.open.end()) {
                std::erase_if(it->second, [&](const ShareEntry& e) { return e.id == share_id_; });
                if (it->second.empty()) t.open.erase(it);
            }
        }
        ::close(fd_);  // also drops the flock
    }

    // Reads until `n` bytes or the end of the file: fewer bytes, down to
    // none, is a successful read at the end.
    BOOL Read(void* buf, DWORD n, DWORD* done) override {
        if (!(access_ & GENERIC_READ)) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        auto* p = static_cast<char*>(buf);
        std::size_t got = TakeAhead(p, n);
        if (got < n && n < kReadAheadSize && ++small_reads_ >= kReadAheadAfter) {
            if (!FillAhead(done, got)) return FALSE;
            got += TakeAhead(p + got, n - got);
        }
        while (got < n) {
            ssize_t r = ::read(fd_, p + got, std::min<std::size_t>(n - got, kMaxChunk));
            if (r < 0) {
                if (errno == EINTR) continue;
                *done = static_cast<DWORD>(got);
                SetLastErrorCode(ErrorFromErrno(errno));
                return FALSE;
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        *done = static_cast<DWORD>(got);
        return TRUE;
    }

    // Gives back the bytes read ahead but not yet taken, so that the
    // descriptor's position is the handle's position again. Every seek,
    // position query and write starts with it.
    void DropReadAhead() {
        const std::size_t unread = ahead_len_ - ahead_off_;
        if (unread > 0) ::lseek(fd_, -static_cast<off_t>(unread), SEEK_CUR);
        ahead_off_ = ahead_len_ = 0;
        small_reads_ = 0;
    }

    BOOL Write(const void* buf, DWORD n, DWORD* done) override {
        if (!(access_ & GENERIC_WRITE)) {
            SetLastErrorCode(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        DropReadAhead();
        auto* p = static_cast<const char*>(buf);
        std::size_t put = 0;
        while (put < n) {
            ssize_t r = ::write(fd_, p + put, std::min<std::size_t>(n - put, kMaxChunk));
            if (r < 0) {
                if (errno == EINTR) continue;
                *done = static_cast<DWORD>(put);
                SetLastErrorCode(ErrorFromErrno(errno));
                return FALSE;
            }
            put += static_cast<std::size_t>(r);
        }
        *done = static_cast<DWORD>(put);
        return TRUE;
    }

    int fd() const { return fd_; }

private:
    std::size_t TakeAhead(char* p, std::size_t n) {
        const std::size_t take = std::min(n, ahead_len_ - ahead_off_);
        std::copy_n(ahead_.data() + ahead_off_, take, p);
        ahead_off_ += take;
        return take;
    }

    // Refills the empty read-ahead buffer with one read(); false (with the
    // last error set and *done = got) when the read fails.
    bool FillAhead(DWORD* done, std::size_t got) {
        ahead_.resize(kReadAheadSize);
        ahead_off_ = ahead_len_ = 0;
        for (;;) {
            ssize_t r = ::read(fd_, ahead_.data(), kReadAheadSize);
            if (r >= 0) {
                ahead_len_ = static_cast<std::size_t>(r);
                return true;
            }
            if (errno == EINTR) continue;
            *done = static_cast<DWORD>(got);
            SetLastErrorCode(ErrorFromErrno(errno));
            return false;
        }
    }

    int fd_;
    std::vector<char> ahead_;
    std::size_t ahead_off_ = 0;
    std::size_t ahead_len_ = 0;
    int small_reads_ = 0;  // small reads since the last seek
    DWORD access_;
    FileKey key_;
    std::uint64_t share_id_;
};

HANDLE Fail(DWORD error) {
    SetLastErrorCode(error);
    return INVALID_HANDLE_VALUE;
}

HANDLE OpenRegularFile(const char* name, DWORD access, DWORD share, DWORD flags) {
    int mode = O_RDONLY;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) {
        mode = O_RDWR;
    } else if (access & GENERIC_WRITE) {
        mode = O_WRONLY;
    }
    // O_NONBLOCK only so that naming a FIFO cannot hang the open; it is
    // refused below and means nothing for a regular file.
    int fd = ::open(name, mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return Fail(ErrorFromErrno(errno));

    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A directory, device or FIFO is not a file this layer reads.
        ::close(fd);
        return Fail(ERROR_ACCESS_DENIED);
    }
    FileKey key{st.st_dev, st.st_ino};

    ShareTable& t = shares();
    std::unique_lock lock(t.mutex);
    if (auto it = t.open.find(key); it != t.open.end()) {
        for (const ShareEntry& held : it->second) {
            if (!Compatible(held, access, share)) {
                lock.unlock();
                ::close(fd);
                return Fail(ERROR_SHARING_VIOLATION);
            }
        }
    }
    if (::flock(fd, (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        lock.unlock();
        ::close(fd);
        return Fail(ERROR_SHARING_VIOLATION);
    }
    // Any other flock failure (a file system without locks) leaves only the
    // in-process rule; refusing to open the file at all would be worse.
    std::uint64_t id = t.next_id++;
    t.open[key].push_back(ShareEntry{id, access, share});
    lock.unlock();

    if (flags & FILE_FLAG_SEQUENTIAL_SCAN) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return AddHandle(std::make_shared<FileObject>(fd, access, key, id));
}

}  // namespace
}  // namespace platform::win32

using platform::win32::EnterCall;
using platform::win32::FileObject;
using platform::win32::SetLastErrorCode;

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, SECURITY_ATTRIBUTES*,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
    if (!EnterCall("CreateFileA", nullptr)) return INVALID_HANDLE_VALUE;
    if (!lpFileName) return platform::win32::Fail(ERROR_INVALID_PARAMETER);
    // Only what the system does: open things that exist, synchronously.
    if (dwCreationDisposition != OPEN_EXISTING || (dwFlagsAndAttributes & platform::win32::kFileFlagOverlapped))
        return platform::win32::Fail(ERROR_INVALID_PARAMETER);
    if (platform::IsSerialPortName(lpFileName))
        return platform::win32::OpenCommPort(lpFileName, dwDesiredAccess);
    return platform::win32::OpenRegularFile(lpFileName, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
    if (!EnterCall("SetFilePointer", hFile)) return INVALID_SET_FILE_POINTER;
    auto file = platform::win32::LookupHandleAs<FileObject>(hFile);
    if (!file) return INVALID_SET_FILE_POINTER;
    file->DropReadAhead();

    // Without the high part the distance is a signed 32-bit value; with it,
    // the two halves make one signed 64-bit distance.
    std::int64_t distance = lDistanceToMove;
    if (lpDistanceToMoveHigh) {
        std::uint64_t bits = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                             static_cast<std::uint32_t>(lDistanceToMove);
        distance = static_cast<std::int64_t>(bits);
    }

    std::int64_t base = 0;
    switch (dwMoveMethod) {
        case FILE_BEGIN:
            break;
        case FILE_CURRENT:
            base = ::lseek(file->fd(), 0, SEEK_CUR);
            break;
        case FILE_END: {
            struct stat st {};
            base = ::fstat(file->fd(), &st) == 0 ? st.st_size : -1;
            break;
        }
        default:
            SetLastErrorCode(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
    }
    if (base < 0) {
        SetLastErrorCode(platform::win32::ErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }

    std::int64_t target = 0;
    if (__builtin_add_overflow(base, distance, &target)) {
        SetLastErrorCode(distance < 0 ? ERROR_NEGATIVE_SEEK : ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    // A negative position fails and leaves the pointer where it was. Without
    // a high part to return it in, a position beyond 32 bits fails too.
    if (target < 0) {
        SetLastErrorCode(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    if (!lpDistanceToMoveHigh && target > std::numeric_limits<std::uint32_t>::max()) {
        SetLastErrorCode(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (::lseek(file->fd(), static_cast<off_t>(target), SEEK_SET) < 0) {
        SetLastErrorCode(platform::win32::ErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(target) >> 32);
    // A position whose low half is all ones reads as INVALID_SET_FILE_POINTER;
    // the cleared last error tells the caller it succeeded.
    SetLastErrorCode(ERROR_SUCCESS);
    return static_cast<DWORD>(target);
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    if (!EnterCall("GetFileSize", hFile)) return INVALID_FILE_SIZE;
    auto file = platform::win32::LookupHandleAs<FileObject>(hFile);
    if (!file) return INVALID_FILE_SIZE;
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) {
        SetLastErrorCode(platform::win32::ErrorFromErrno(errno));
        return INVALID_FILE_SIZE;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    SetLastErrorCode(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}
