#include "tests/support/portable/temp_dir.h"

#include <random>
#include <stdexcept>
#include <system_error>

namespace testsupport {
namespace {

// Name clashes with a directory that already exists are retried this often
// before the test gives up.
constexpr int kNameAttempts = 16;

}  // namespace

ScopedTempDir::ScopedTempDir(const std::string& stem) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto candidate = base / (stem + "-" + std::to_string(random()));
        std::error_code error;
        // create_directory is false when the name exists: somebody else's.
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = std::move(candidate);
            return;
        }
        if (error) throw std::filesystem::filesystem_error("temporary directory", candidate, error);
    }
    throw std::runtime_error("no free temporary directory name for " + stem);
}

ScopedTempDir::~ScopedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
