#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as any new file
constexpr const char* kTempPrefix = "/.ampflash-new-";
constexpr int kNameAttempts = 100;     // names tried for the unnamed file

std::string Why(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

bool WriteAll(int fd, std::string_view bytes) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        put += static_cast<std::size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Where the bytes go: a symbolic link's target (the link stays a link).
std::string Destination(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return path;  // a dangling link: replaced by the file
    std::string target = real;
    std::free(real);
    return target;
}

// A new file in `dir` with no name yet, or (where the file system has no
// unnamed files) one with a temporary name in *name. -1 with errno set.
int NewFile(const std::string& dir, std::string* name) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode);
    if (fd >= 0) return fd;
    *name = dir + kTempPrefix + "XXXXXX";
    fd = ::mkostemp(name->data(), O_CLOEXEC);
    if (fd < 0) name->clear();
    return fd;
}

// Gives the unnamed file `fd` a temporary name in `dir`. "" with errno set
// when it cannot have one.
std::string NameIt(int fd, const std::string& dir) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name =
            dir + kTempPrefix + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        if (::linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
}

std::string WriteInPlace(const std::string& path, const std::string& dest, std::string_view bytes) {
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Why("cannot open", path, errno);
    const bool ok = WriteAll(fd, bytes);
    const int saved = errno;
    ::close(fd);
    return ok ? std::string() : Why("cannot write", path, saved);
}

mode_t NewMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return kNewFileMode & ~mask;
}

}  // namespace

std::string WriteFileWhole(const std::string& path, std::string_view bytes) {
    const std::string dest = Destination(path);
    struct stat old {};
    const bool exists = ::stat(dest.c_str(), &old) == 0;
    // A device or a FIFO: nothing to replace, and never renamed over.
    if (exists && !S_ISREG(old.st_mode)) return WriteInPlace(path, dest, bytes);

    const std::string dir = DirectoryOf(dest);
    std::string temp;  // the new file's name while it has one of its own
    const int fd = NewFile(dir, &temp);
    if (fd < 0) return Why("cannot create a file in", dir, errno);
    auto fail = [&](const std::string& what, const std::string& where) {
        const int saved = errno;
        ::close(fd);
        if (!temp.empty()) ::unlink(temp.c_str());
        return Why(what, where, saved);
    };

    const mode_t mode = exists ? (old.st_mode & 07777) : NewMode();
    if (!WriteAll(fd, bytes)) return fail("cannot write", path);
    if (::fchmod(fd, mode) != 0) return fail("cannot set the mode of", path);
    if (::fsync(fd) != 0) return fail("cannot write", path);
    // Only a complete file ever gets the destination's name.
    if (temp.empty() && (temp = NameIt(fd, dir)).empty()) return fail("cannot create a file in", dir);
    if (::rename(temp.c_str(), dest.c_str()) != 0) return fail("cannot replace", path);
    temp.clear();
    if (::close(fd) != 0) return Why("cannot write", path, errno);

    // The rename is on the disk once the directory is. A directory this user
    // may write but not read cannot be opened for that: the file is there.
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return {};
    const bool synced = ::fsync(d) == 0 || errno == EINVAL;  // a file system that cannot sync directories
    const int saved = errno;
    ::close(d);
    return synced ? std::string() : Why("cannot flush the directory", dir, saved);
}

}  // namespace platform
