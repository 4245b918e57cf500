// The amplifier's answer to a data block: the byte that brings the sum of the
// block's bytes and itself to 0 (mod 256).
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {

inline constexpr std::size_t kBlockSize = 32;

// The answer that confirms the `n` bytes at `block`.
constexpr std::uint8_t BlockReply(const std::uint8_t* block, std::size_t n) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + block[i]);
    return static_cast<std::uint8_t>(0x100 - sum);
}

}  // namespace protocol
