#include "updatefile/builder/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace updatefile {
namespace {

constexpr mode_t kNewFileMode = 0666;  // less the umask, as any new file

std::string Why(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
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
    *name = dir + "/.ampflash-pack-XXXXXX";
    fd = ::mkostemp(name->data(), O_CLOEXEC);
    if (fd < 0) name->clear();
    return fd;
}

}  // namespace

std::string ReplaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string dest = Destination(path);
    struct stat old {};
    const bool exists = ::stat(dest.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        // A device or a FIFO: nothing to replace, and never renamed over.
        const int fd = ::open(dest.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return Why("cannot open", path);
        const bool ok = WriteAll(fd, bytes);
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return ok ? std::string() : Why("cannot write", path);
    }

    const std::string dir = DirectoryOf(dest);
    std::string temp;  // the new file's name while it has one of its own
    const int fd = NewFile(dir, &temp);
    if (fd < 0) return Why("cannot create a file in", dir);
    auto fail = [&](const std::string& why) {
        ::close(fd);
        if (!temp.empty()) ::unlink(temp.c_str());
        return why;
    };

    mode_t mode = kNewFileMode;
    if (exists) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    if (!WriteAll(fd, bytes)) return fail(Why("cannot write", path));
    if (::fchmod(fd, mode) != 0) return fail(Why("cannot set the mode of", path));
    if (::fsync(fd) != 0) return fail(Why("cannot write", path));

    if (temp.empty()) {
        // Give the unnamed file a name beside the destination, then move it
        // over: only a complete file ever has the destination's name.
        for (int attempt = 0; temp.empty() && attempt < 100; ++attempt) {
            char name[PATH_MAX];
            std::snprintf(name, sizeof name, "%s/.ampflash-pack-%d-%d", dir.c_str(), static_cast<int>(::getpid()),
                          attempt);
            char proc[64];
            std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
            if (::linkat(AT_FDCWD, proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) temp = name;
            else if (errno != EEXIST) return fail(Why("cannot create a file in", dir));
        }
        if (temp.empty()) return fail(Why("cannot create a file in", dir));
    }
    if (::rename(temp.c_str(), dest.c_str()) != 0) return fail(Why("cannot replace", path));
    temp.clear();
    ::close(fd);
    return {};
}

}  // namespace updatefile
