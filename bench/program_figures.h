// Figures of the write program as the simulated amplifier's CPU runs it: how
// soon it answers a block at a rate, and how fast the CPU is emulated. The
// benchmark prints them and takes the block reply time into its line-time
// model from here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "amplifier/amplifier.h"

namespace bench {

using amplifier::Config;
using amplifier::Micros;

struct ProgramFigures {
    std::uint32_t rate = 0;
    std::size_t blocks = 0;
    // From the end of a block's last byte at the CPU to the start of its
    // reply: the program's own time.
    Micros reply_min = 0, reply_max = 0;
    double reply_mean = 0;
    double emulated_seconds = 0;  // the program's time on the CPU over the blocks
    double busy_seconds = 0;      // of which the CPU executed instructions
    double host_cpu_seconds = 0;  // this thread's CPU time for them
    bool replies_ok = false;      // every reply brought its block's sum to 0
};

// Brings the DISPLAY CPU of an amplifier made from `config` into boot mode
// at the boot rate for `rate`, uploads the write program for `rate` and sends
// it `blocks` blocks as the tool does: stop and wait, each block as soon as
// the reply to the one before has arrived. The amplifier runs on its own
// timeline (no clock is involved).
ProgramFigures MeasureWriteProgram(std::uint32_t rate, std::size_t blocks, Config config = {});

}  // namespace bench
