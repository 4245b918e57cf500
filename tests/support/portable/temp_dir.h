// A directory of a test's own under the system's temporary directory, made
// fresh and removed with everything in it when the test is done. Its name is
// unique within the machine (random), so that test programs running side by
// side, on Linux or under Wine, never share one.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class ScopedTempDir {
public:
    // `stem` starts the directory's name (e.g. "ampflash-builder").
    explicit ScopedTempDir(const std::string& stem);
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
