// Which copy of a file a handle reads.
//
// A handle that reads a file and lets nobody write it reads a private
// snapshot taken at its open (files.cpp): the bytes stay as they were, what
// ever another program then does to the file. A new open of the same name
// reads the snapshot of the handle closed on it just before, when the file
// has not changed since; otherwise a new one.
#pragma once

#include <cstdint>

#include "platform/win32/windows.h"

namespace platform {

// The snapshot `h` reads: the same non-zero value for handles that read the
// same copy, 0 for a handle that reads its file in place (it may write, or
// lets others write, or the file is 4 GiB or larger) or that is not an open
// file.
std::uint64_t FileSnapshotId(HANDLE h);

}  // namespace platform
