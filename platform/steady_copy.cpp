#include "platform/steady_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

// Copies `length` bytes at `offset` from `from` to the same place in `to`,
// in the kernel where it can. False with errno set.
bool CopyRange(int from, int to, off_t offset, off_t length) {
    off_t in = offset, out = offset;
    const off_t end = offset + length;
    while (in < end) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, static_cast<std::size_t>(end - in), 0);
        if (n > 0) continue;
        if (n == 0) return true;  // the file ends sooner now: its stamp tells
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        // No kernel copy between these two: through a buffer.
        std::vector<char> buf(std::min<std::size_t>(kCopyBuffer, static_cast<std::size_t>(end - in)));
        while (in < end) {
            const ssize_t r = ::pread(from, buf.data(), std::min<std::size_t>(buf.size(), end - in), in);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (r == 0) return true;
            for (ssize_t put = 0; put < r;) {
                const ssize_t w = ::pwrite(to, buf.data() + put, static_cast<std::size_t>(r - put), in + put);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) return false;
                put += w;
            }
            in += r;
        }
        return true;
    }
    return true;
}

// Copies the first `size` bytes of `from` into `to`: only the data extents.
// False with errno set.
bool CopyData(int from, int to, off_t size) {
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(from, at, SEEK_DATA);
        off_t hole = size;
        if (data < 0 && errno == ENXIO) break;  // nothing but a hole is left
        if (data < 0) {
            data = at;  // no extent map here: copy the rest
        } else {
            hole = ::lseek(from, data, SEEK_HOLE);
            if (hole < 0 || hole > size) hole = size;
        }
        if (data >= size) break;
        if (!CopyRange(from, to, data, hole - data)) return false;
        at = hole;
    }
    return ::ftruncate(to, size) == 0;
}

}  // namespace

int CopySteadily(int from, FileStamp* stamp, const std::function<int()>& new_copy) {
    for (int attempt = 0; attempt < kSteadyCopyAttempts; ++attempt) {
        const int copy = new_copy();
        if (copy < 0) return -1;
        struct stat after {};
        if (!CopyData(from, copy, stamp->size) || ::fstat(from, &after) != 0) {
            const int saved = errno;
            ::close(copy);
            errno = saved;
            return -1;
        }
        if (FileStamp::Of(after) == *stamp) return copy;
        ::close(copy);
        *stamp = FileStamp::Of(after);
    }
    errno = EBUSY;
    return -1;
}

}  // namespace platform
