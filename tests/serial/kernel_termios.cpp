// Kept apart from every file that includes <termios.h>: the kernel's header
// defines its own struct termios.
#include "kernel_termios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace testutil {

bool ReadKernelRates(int fd, KernelRates* rates) {
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0) return false;
    rates->input = t.c_ispeed;
    rates->output = t.c_ospeed;
    return true;
}

}  // namespace testutil
