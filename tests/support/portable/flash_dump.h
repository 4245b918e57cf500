// The flash images ampflash-sim dumps, read back and held to a section.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace testsupport {

inline std::vector<std::uint8_t> ReadDump(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The dump is `flash_size` bytes: the section, then erased bytes (0xFF).
inline ::testing::AssertionResult FlashHolds(const std::vector<std::uint8_t>& flash,
                                             const std::vector<std::uint8_t>& section, std::size_t flash_size) {
    if (flash.size() != flash_size) return ::testing::AssertionFailure() << "dump of " << flash.size() << " bytes";
    if (!std::equal(section.begin(), section.end(), flash.begin()))
        return ::testing::AssertionFailure() << "the flash does not start with the section";
    if (!std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(section.size()), flash.end(),
                     [](std::uint8_t b) { return b == 0xFF; }))
        return ::testing::AssertionFailure() << "the flash is not erased after the section";
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
