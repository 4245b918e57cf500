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
//
// The kernel enforces neither rule against programs that take no lock: cp,
// an editor, truncate or a download change a file whatever flock says. So a
// handle that reads a file and lets nobody write it (no FILE_SHARE_WRITE)
// reads a private snapshot taken when it was opened: the file's bytes copied
// into an unlinked temporary file (copy_file_range, which shares the blocks
// where the file system can, and only the data extents of a sparse file).
// Whatever then happens to the path, the handle reads the bytes it was
// opened on, and nothing of the copy outlives the process. A handle that may
// write, or lets others write, works on the file itself.
//
// A reader that closes its handle and at once opens the same name again
// (FILE SELECT checks a file through one handle, then reopens it for the
// run) should read the same bytes. So a closed handle's snapshot is kept
// until the next open of a regular file: if that open names the same path
// and the path still holds the file the snapshot was taken of, unchanged
// (same inode, size, modification and change times), the new handle reads
// the same snapshot, and FileSnapshotId says so; otherwise it gets a new one.
//
// A file sealed against every change (a memfd with F_SEAL_WRITE, SHRINK and
// GROW: the checked copy `ampflash write` hands to each unit it writes) is
// its own snapshot: nobody can change it, so it is read in place through a
// description of its own, and it takes no flock, since there is no writer to
// keep out and its readers must not keep out each other.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_failure.h"
#include "platform/serial/port_holders.h"
#include "platform/serial/serial_device.h"
#include "platform/steady_copy.h"
#include "platform/win32/file_snapshot.h"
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

// Snapshots are taken of files below 4 GiB, the most a 32-bit size can
// describe. A larger file is read in place, with its size as it was at the
// open (no reader of this layer can use such a file anyway).
constexpr std::uint64_t kMaxSnapshotSize = 0xFFFFFFFFull;

using FileKey = std::pair<dev_t, ino_t>;

struct ShareEntry {
    std::uint64_t id;
    DWORD access;
    DWORD share;
};

// What identifies a file's contents without reading them.
using Stamp = platform::FileStamp;

// The snapshot of a closed handle, kept for the next open (see the top).
struct KeptSnapshot {
    std::string path;    // as the closed handle was opened
    Stamp source;        // the file it was taken of
    int fd;              // the copy
    std::uint64_t id;    // the copy's; a later one is newer
};

struct ShareTable {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<FileKey, std::vector<ShareEntry>> open;
    std::vector<KeptSnapshot> kept;
    std::uint64_t next_snapshot_id = 1;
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

// What a handle reads when it is not the file itself.
struct Snapshot {
    int fd = -1;          // the copy; -1 when the file is read in place
    std::uint64_t id = 0; // the copy's, for FileSnapshotId
    std::string path;     // the name it was opened by
    Stamp source;         // the file when it was copied
    std::optional<std::int64_t> frozen_size;  // a file too large to copy: its size at the open
};

class FileObject final : public KernelObject {
public:
    // `fd` is the file as opened; it holds the flock. Reads go to the
    // snapshot's copy when there is one.
    FileObject(int fd, DWORD access, FileKey key, std::uint64_t share_id, Snapshot snapshot)
        : file_fd_(fd),
          fd_(snapshot.fd >= 0 ? snapshot.fd : fd),
          access_(access),
          key_(key),
          share_id_(share_id),
          snapshot_(std::move(snapshot)) {}

    ~FileObject() override {
        {
            ShareTable& t = shares();
            std::lock_guard lock(t.mutex);
            auto it = t.open.find(key_);
            if (it != t.open.end()) {
                std::erase_if(it->second, [&](const ShareEntry& e) { return e.id == share_id_; });
                if (it->second.empty()) t.open.erase(it);
            }
            if (snapshot_.fd >= 0) Keep(t);
        }
        ::close(file_fd_);  // also drops the flock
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
                RecordReadFailure(errno);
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

    // The descriptor reads and seeks go to: the snapshot, or the file.
    int fd() const { return fd_; }
    std::uint64_t snapshot_id() const { return snapshot_.id; }
    // The size the handle reports: the snapshot's, the size at the open of a
    // file too large to copy, or the file's own now.
    bool Size(std::int64_t* size) const {
        if (snapshot_.frozen_size) {
            *size = *snapshot_.frozen_size;
            return true;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return false;
        *size = st.st_size;
        return true;
    }

private:
    void RecordReadFailure(int error) const {
        platform::FileFailure f = platform::SystemFileFailure(snapshot_.path, error);
        f.kind = platform::FileFailureKind::kReadFailed;
        f.reason = std::string("reading it failed: ") + f.reason;
        platform::RecordFileFailure(std::move(f));
    }

    // Hands the snapshot on to the next open of the same name (the table's
    // lock is held). Of two kept for one name, the newer stays.
    void Keep(ShareTable& t) {
        const KeptSnapshot mine{snapshot_.path, snapshot_.source, snapshot_.fd, snapshot_.id};
        for (KeptSnapshot& k : t.kept) {
            if (k.path != mine.path) continue;
            if (k.id > mine.id) {
                ::close(mine.fd);
            } else {
                ::close(k.fd);
                k = mine;
            }
            return;
        }
        t.kept.push_back(mine);
    }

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
            RecordReadFailure(errno);
            SetLastErrorCode(ErrorFromErrno(errno));
            return false;
        }
    }

    int file_fd_;
    int fd_;
    std::vector<char> ahead_;
    std::size_t ahead_off_ = 0;
    std::size_t ahead_len_ = 0;
    int small_reads_ = 0;  // small reads since the last seek
    DWORD access_;
    FileKey key_;
    std::uint64_t share_id_;
    Snapshot snapshot_;
};

HANDLE Fail(DWORD error) {
    SetLastErrorCode(error);
    return INVALID_HANDLE_VALUE;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// An empty temporary file with no name, for a snapshot of `path`. Beside the
// file first (the same file system: blocks can be shared, nothing crosses
// devices), then the usual temporary directories; a file system without
// unnamed files gets a named one, removed at once. -1 with errno set.
int OpenTemporary(const std::string& path) {
    std::vector<std::string> dirs = {DirectoryOf(path)};
    if (const char* t = std::getenv("TMPDIR"); t && *t) dirs.emplace_back(t);
    dirs.emplace_back("/var/tmp");
    dirs.emplace_back("/tmp");
    int saved = ENOENT;
    for (const std::string& d : dirs) {
        const int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        saved = errno;
    }
    for (const std::string& d : dirs) {
        std::string name = d + "/.ampflash-snapshot-XXXXXX";
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            saved = errno;
            continue;
        }
        ::unlink(name.c_str());
        return fd;
    }
    errno = saved;
    return -1;
}

// A private copy of the open file `fd`, whose stamp at the open is *stamp.
// A file that changes while it is copied is copied again; *stamp ends as the
// file's when the copy that is returned was made. -1 with *error set.
int TakeSnapshot(int fd, const std::string& path, Stamp* stamp, DWORD* error) {
    const int copy = CopySteadily(fd, stamp, [&path] { return OpenTemporary(path); });
    // Somebody keeps writing it: as if they held it open.
    if (copy < 0) *error = errno == EBUSY ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
    return copy;
}

// The file can no longer change in any way (see the top of this file).
bool Sealed(int fd) {
    constexpr int kUnchangeable = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & kUnchangeable) == kUnchangeable;
}

// Takes the snapshots kept from closed handles out of the table: each open
// of a regular file looks at them once, and they go with it.
std::vector<KeptSnapshot> TakeKept() {
    ShareTable& t = shares();
    std::lock_guard lock(t.mutex);
    return std::exchange(t.kept, {});
}

struct KeptCloser {
    std::vector<KeptSnapshot>& kept;
    ~KeptCloser() {
        for (const KeptSnapshot& k : kept)
            if (k.fd >= 0) ::close(k.fd);
    }
};

// What a handle that reads `name` (open as `fd`, stat `st`) and lets nobody
// write reads: the snapshot kept for the name if the file is unchanged since
// it was taken, or a new one. False with the last error set when no copy can
// be had.
bool MakeSnapshot(int fd, const char* name, const struct stat& st, std::vector<KeptSnapshot>& kept, Snapshot* out,
                  bool sealed) {
    out->path = name;
    out->source = Stamp::Of(st);
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSnapshotSize) {
        out->frozen_size = st.st_size;
        return true;
    }
    for (KeptSnapshot& k : kept) {
        if (k.path != out->path || !(k.source == out->source)) continue;
        out->fd = std::exchange(k.fd, -1);
        out->id = k.id;
        ::lseek(out->fd, 0, SEEK_SET);
        return true;
    }
    DWORD error = ERROR_GEN_FAILURE;
    if (sealed) {
        // No copy needed; a description of its own, so that the reads'
        // position is the handle's alone.
        out->fd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
        if (out->fd < 0) error = ErrorFromErrno(errno);
    } else {
        out->fd = TakeSnapshot(fd, out->path, &out->source, &error);
    }
    if (out->fd < 0) {
        SetLastErrorCode(error);
        return false;
    }
    ShareTable& t = shares();
    std::lock_guard lock(t.mutex);
    out->id = t.next_snapshot_id++;
    return true;
}

// What `st` is, when it is not a regular file.
const char* NotAFileWhat(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return "a directory, not a file";
    if (S_ISCHR(st.st_mode)) return "a character device, not a file";
    if (S_ISBLK(st.st_mode)) return "a block device, not a file";
    if (S_ISFIFO(st.st_mode)) return "a pipe, not a file";
    if (S_ISSOCK(st.st_mode)) return "a socket, not a file";
    return "not a regular file";
}

// Another handle has the file without sharing: in this process, or the
// programs that hold its lock.
platform::FileFailure InUse(const char* name, bool here) {
    platform::FileFailure f;
    f.kind = platform::FileFailureKind::kInUse;
    f.path = name;
    f.error_number = here ? 0 : EWOULDBLOCK;
    if (here) {
        f.reason = "in use: this program has it open already, without sharing";
        return f;
    }
    f.holders = platform::FindFileHolders(name);
    f.reason = f.holders.empty() ? "in use by another program (it holds the file's lock)"
                                 : "in use by " + platform::DescribeHolders(f.holders);
    return f;
}

HANDLE OpenRegularFile(const char* name, DWORD access, DWORD share, DWORD flags) {
    platform::ClearFileFailure();
    std::vector<KeptSnapshot> kept = TakeKept();
    KeptCloser close_kept{kept};

    int mode = O_RDONLY;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE)) {
        mode = O_RDWR;
    } else if (access & GENERIC_WRITE) {
        mode = O_WRONLY;
    }
    // O_NONBLOCK only so that naming a FIFO cannot hang the open; it is
    // refused below and means nothing for a regular file.
    int fd = ::open(name, mode | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        platform::RecordFileFailure(platform::SystemFileFailure(name, error));
        return Fail(ErrorFromErrno(error));
    }

    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A directory, device or FIFO is not a file this layer reads.
        platform::FileFailure f;
        f.kind = platform::FileFailureKind::kNotAFile;
        f.path = name;
        f.reason = NotAFileWhat(st);
        platform::RecordFileFailure(std::move(f));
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
                platform::RecordFileFailure(InUse(name, true));
                return Fail(ERROR_SHARING_VIOLATION);
            }
        }
    }
    const bool sealed = Sealed(fd);
    if (!sealed && ::flock(fd, (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        lock.unlock();
        ::close(fd);
        platform::RecordFileFailure(InUse(name, false));
        return Fail(ERROR_SHARING_VIOLATION);
    }
    // Any other flock failure (a file system without locks) leaves only the
    // in-process rule; refusing to open the file at all would be worse.
    std::uint64_t id = t.next_id++;
    t.open[key].push_back(ShareEntry{id, access, share});
    lock.unlock();

    // Reading, and nobody may write: the bytes must not change under it.
    Snapshot snapshot;
    snapshot.path = name;  // for the reasons of failed reads
    const bool stable = (access & GENERIC_READ) && !(access & GENERIC_WRITE) && !(share & kFileShareWrite);
    if (stable && !MakeSnapshot(fd, name, st, kept, &snapshot, sealed)) {
        const DWORD error = GetLastError();
        platform::FileFailure f;
        f.kind = error == ERROR_SHARING_VIOLATION ? platform::FileFailureKind::kInUse : platform::FileFailureKind::kOther;
        f.path = name;
        f.reason = error == ERROR_SHARING_VIOLATION ? "another program kept changing it while it was read"
                                                    : "no private copy of it could be made to read from";
        platform::RecordFileFailure(std::move(f));
        FileObject released(fd, access, key, id, Snapshot{});  // gives up the share entry and the flock
        SetLastErrorCode(error);
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<FileObject>(fd, access, key, id, std::move(snapshot));
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN) ::posix_fadvise(object->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return AddHandle(std::move(object));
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
    // A device path opened for reading only is a file the caller wants to
    // read (an update file chosen as /dev/zero), never a port: a port is
    // opened for reading and writing.
    const bool read_only_path = lpFileName[0] == '/' && !(dwDesiredAccess & GENERIC_WRITE);
    if (platform::IsSerialPortName(lpFileName) && !read_only_path)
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
        case FILE_END:
            if (!file->Size(&base)) base = -1;
            break;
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
    std::int64_t bytes = 0;
    if (!file->Size(&bytes)) {
        SetLastErrorCode(platform::win32::ErrorFromErrno(errno));
        return INVALID_FILE_SIZE;
    }
    auto size = static_cast<std::uint64_t>(bytes);
    if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    SetLastErrorCode(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

std::uint64_t platform::FileSnapshotId(HANDLE h) {
    // Not a Win32 call: the thread's last error stays as it was.
    const DWORD saved = GetLastError();
    auto file = std::dynamic_pointer_cast<FileObject>(platform::win32::LookupHandle(h));
    SetLastErrorCode(saved);
    return file ? file->snapshot_id() : 0;
}
