// A copy of a file as it stood at one moment, however others write it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>

namespace platform {

// What tells one state of a file from another: its identity, size and the
// times of its last change.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};

    static FileStamp Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// How often a file that changes under its copy is copied again before the
// copy gives up.
inline constexpr int kSteadyCopyAttempts = 3;

// Copies the regular file open as `from`, whose stamp is *stamp, into an
// empty file that `new_copy` opens for it (-1 with errno set when it cannot),
// only its data extents, so that the holes of a sparse file stay holes. A
// file whose stamp differs after the copy changed under it and is copied
// again, into a new file, at most kSteadyCopyAttempts times. Returns the
// copy, with *stamp as the file was when it was made; -1 with errno set when
// it fails, EBUSY when the file kept changing.
int CopySteadily(int from, FileStamp* stamp, const std::function<int()>& new_copy);

}  // namespace platform
