// Windows only. A file handed to this process as an inherited handle that
// reads it, named by the handle's number: "\\.\inherited-handle\1234".
// Opening that name opens the same file afresh for reading (a file pointer of
// its own), letting other readers in but no writer. A write on many units
// hands each unit's process the checked copy of the update file so, as POSIX
// hands it over as /proc/self/fd/3.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace platform::win32 {

std::string InheritedFileName(HANDLE h);

// The handle an inherited file's name names; nullopt for any other name.
std::optional<HANDLE> InheritedFileHandle(const std::string& name);

}  // namespace platform::win32
