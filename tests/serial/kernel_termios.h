// What the kernel holds as a tty's bit rates, read with TCGETS2: the C
// library's termios cannot show a rate that has no Bxxx constant.
#pragma once

#include <cstdint>

namespace testutil {

struct KernelRates {
    std::uint32_t input;
    std::uint32_t output;
};

// False if the descriptor is no tty.
bool ReadKernelRates(int fd, KernelRates* rates);

}  // namespace testutil
