// Writes a whole file so that a reader never sees it half written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updatefile {

// Puts `bytes` at `path` as a whole: they are written to a new file beside
// it, flushed to the disk, and then renamed over `path` in one step. A file
// that was there stays as it was until then, and a program that has it open
// keeps reading its old bytes; a failure leaves it untouched, with no new
// file left behind. A new file gets the mode an existing one had (else 0666
// less the umask); a symbolic link is followed, so its target is replaced.
// Something that is not a regular file (a device, a FIFO) is written in
// place. Empty on success, else why it failed.
std::string ReplaceFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace updatefile
