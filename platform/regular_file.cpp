// Reading a regular file whole on POSIX: the reason is strerror's.
#include "platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr std::size_t kChunk = 1 << 16;

RegularFileRead SystemError(int error) {
    return {RegularFileRead::Outcome::kSystemError, std::strerror(error), 0};
}

}  // namespace

RegularFileRead ReadRegularFile(const std::string& path, std::uint64_t limit, std::vector<std::uint8_t>* out) {
    struct stat st {};
    // stat comes before open, so directories and devices are classed without being opened; opening
    // a FIFO for reading could block.
    if (stat(path.c_str(), &st) != 0) return SystemError(errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (S_ISDIR(st.st_mode)) return {RegularFileRead::Outcome::kDirectory, {}, size};
    if (!S_ISREG(st.st_mode)) return {RegularFileRead::Outcome::kNotRegular, {}, size};
    // The limit is checked against the size stat reported, before any byte is read.
    if (size > limit) return {RegularFileRead::Outcome::kTooLarge, {}, size};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SystemError(errno);
    out->clear();
    std::uint8_t buf[kChunk];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close could overwrite it.
            const int error = errno;
            close(fd);
            return SystemError(error);
        }
        if (n == 0) break;
        out->insert(out->end(), buf, buf + n);
    }
    close(fd);
    // The size returned is the bytes actually read, which can differ from stat's if the file
    // changed meanwhile.
    return {RegularFileRead::Outcome::kRead, {}, out->size()};
}

}  // namespace platform
