/*
 * Keeps one process-wide record of the last file failure, guarded by a mutex so that any thread
 * may record or take it. SystemFileFailure turns an errno into a record but does not store it; the
 * caller passes the result to RecordFileFailure, which replaces whatever was there.
 * TakeFileFailure hands the record over once and empties it, so a second take finds nothing until
 * a new failure is recorded. The kind names and the one-line description let front ends report the
 * record.
 */
#include "platform/file_failure.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

struct Record {
    std::mutex mutex;
    std::optional<FileFailure> failure;
};

Record& record() {
    // Allocated and never destroyed, so a call made while static objects are torn down at exit
    // still finds a live mutex.
    static Record* r = new Record;
    return *r;
}

}  // namespace

void RecordFileFailure(FileFailure failure) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    // Only the latest failure is kept; an earlier one not yet taken is lost.
    r.failure = std::move(failure);
}

FileFailure SystemFileFailure(const std::string& path, int error) {
    FileFailure f;
    f.path = path;
    f.error_number = error;
    f.reason = std::strerror(error);
    // The errno values are grouped into the coarse kinds. For example, ELOOP from a symlink cycle
    // counts as no such file, and ENXIO or ENODEV from a device node counts as not a file. Errors
    // not listed fall to kOther, and strerror's text stays in reason either way.
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: f.kind = FileFailureKind::kNoSuchFile; break;
        case EACCES:
        case EPERM: f.kind = FileFailureKind::kPermissionDenied; break;
        case EISDIR:
        case ENXIO:
        case ENODEV: f.kind = FileFailureKind::kNotAFile; break;
        default: f.kind = FileFailureKind::kOther; break;
    }
    return f;
}

std::optional<FileFailure> TakeFileFailure() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    // Moving out and then resetting leaves the record empty whatever the moved-from optional would
    // hold.
    std::optional<FileFailure> f = std::move(r.failure);
    r.failure.reset();
    return f;
}

void ClearFileFailure() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.failure.reset();
}

const char* FileFailureKindName(FileFailureKind kind) {
    switch (kind) {
        case FileFailureKind::kNoSuchFile: return "no-such-file";
        case FileFailureKind::kPermissionDenied: return "permission-denied";
        case FileFailureKind::kNotAFile: return "not-a-file";
        case FileFailureKind::kInUse: return "in-use";
        case FileFailureKind::kChanged: return "changed";
        case FileFailureKind::kReadFailed: return "read-failed";
        case FileFailureKind::kFormat: return "format";
        case FileFailureKind::kOther: return "other";
    }
    return "other";
}

std::string DescribeFileFailure(const FileFailure& f) { return f.path.empty() ? f.reason : f.path + ": " + f.reason; }

}  // namespace platform
