// Writing a file so that nobody ever sees it half written.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Puts `bytes` at `path` as a whole: they go into a new file beside it, which
// is flushed to the disk and then renamed over `path` in one step, and the
// directory is flushed so that the rename itself survives a power cut. Until
// the rename the old file stays as it was (a program that has it open keeps
// reading its old bytes); a failure leaves it untouched and no new file
// behind. The file keeps the mode an existing one had (a new one gets 0666
// less the umask). A symbolic link is followed: its target is replaced and
// the link stays. Something that is not a regular file (a device, a FIFO,
// /dev/stdout) is written in place. "" on success, else why not, with the
// path and the system's reason.
std::string WriteFileWhole(const std::string& path, std::string_view bytes);

}  // namespace platform
