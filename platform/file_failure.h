// Why the last file of this process could not be used, as data: which file,
// what the operating system said, who holds it, or what the file holds
// against what an update file must hold.
//
// The window shows only its own boxes ("Can not open file !", "File format
// error !"); front ends with room for more (the command line under the box,
// the window's log on standard error) take the record and say why. The file
// layer fills it when an open or a read fails, the update file check when it
// refuses a file; opening a file clears it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/serial/port_holders.h"

namespace platform {

enum class FileFailureKind {
    kNoSuchFile,        // nothing by that name
    kPermissionDenied,  // it exists, this user may not read it
    kNotAFile,          // a directory, a device, a pipe
    kInUse,             // another handle or program has it open without sharing
    kChanged,           // it changed between two opens of the same choice
    kReadFailed,        // the system failed a read
    kFormat,            // read whole, but not an update file as it stands
    kOther,
};

struct FileFailure {
    FileFailureKind kind = FileFailureKind::kOther;
    std::string path;
    int error_number = 0;             // errno where the system gave one, else 0
    std::string reason;               // "No such file or directory", "the file is 20 bytes, ..."
    std::vector<PortHolder> holders;  // kInUse: the processes that have it open
};

// Replaces the record (thread-safe).
void RecordFileFailure(FileFailure failure);
// The record for a system call on `path` that failed with errno `error`.
FileFailure SystemFileFailure(const std::string& path, int error);
// Returns the record and clears it; nothing when no file failed since.
std::optional<FileFailure> TakeFileFailure();
void ClearFileFailure();

// "no-such-file", "permission-denied", "not-a-file", "in-use", "changed",
// "read-failed", "format", "other".
const char* FileFailureKindName(FileFailureKind kind);

// One line: "PATH: REASON".
std::string DescribeFileFailure(const FileFailure& failure);

}  // namespace platform
