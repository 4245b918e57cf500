// Reading a regular file whole, with the operating system's reason when it
// cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct RegularFileRead {
    enum class Outcome {
        kRead,
        kSystemError,  // the system refused: `reason`
        kDirectory,
        kNotRegular,  // a device, a FIFO, a socket
        kTooLarge,    // larger than the limit: `size`, nothing read
    };
    Outcome outcome = Outcome::kRead;
    std::string reason;      // kSystemError: "No such file or directory", "... (Windows error 2)"
    std::uint64_t size = 0;  // the file's size when it was looked at
};

// Reads the regular file at `path` into *out. A file larger than `limit`
// bytes is refused before it is read.
RegularFileRead ReadRegularFile(const std::string& path, std::uint64_t limit, std::vector<std::uint8_t>* out);

}  // namespace platform
