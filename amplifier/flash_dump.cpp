/*
 * Writes each of the three flash images to a file named after its target option plus ".bin". Each
 * goes through a temporary file and a rename, and the first failure stops the rest.
 */
#include "amplifier/flash_dump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace amplifier {

namespace {

bool WriteFile(const std::string& path, std::span<const std::uint8_t> data, std::string* error) {
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    bool ok = f && std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    // Success needs the open, the full write, the close and the rename; otherwise the temporary
    // file is removed.
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
    }
    return ok;
}

}  // namespace

bool DumpFlash(const Amplifier& amp, const std::string& dir, std::string* error) {
    constexpr Target kAll[] = {Target::kDisplay, Target::kControl, Target::kDecoder};
    // Images already renamed stay when a later one fails.
    for (Target t : kAll)
        if (!WriteFile(dir + "/" + updatefile::TargetOption(t) + ".bin", amp.Flash(t), error)) return false;
    return true;
}

}  // namespace amplifier
