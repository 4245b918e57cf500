// The flash images ampflash-sim dumps, checked against an update file's section.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace clitest {

inline constexpr std::size_t kCpuFlashSize = 256 * 1024;

// The dump holds the section, then erased bytes (0xFF) up to `size`. Says
// where it first differs rather than printing the whole memory.
inline void ExpectFlashHolds(const std::string& flash, const std::vector<std::uint8_t>& section,
                             std::size_t size = kCpuFlashSize) {
    ASSERT_EQ(flash.size(), size);
    std::string want(section.begin(), section.end());
    want.resize(size, '\xFF');
    const auto diff = std::mismatch(flash.begin(), flash.end(), want.begin());
    EXPECT_EQ(diff.first - flash.begin(), static_cast<long>(size)) << "first difference";
}

}  // namespace clitest
