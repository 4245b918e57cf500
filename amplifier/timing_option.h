// The command-line form of one timing setting of the simulated amplifier,
// shared by ampflash-sim and the benchmark.
#pragma once

#include <string>

#include "amplifier/amplifier.h"

namespace amplifier {

// "NAME=MS", NAME one of erase, decoder-erase, firmware-start, watchdog,
// decoder-idle, break-reset, boot-start; MS a whole number of milliseconds.
// False (and *t unchanged) for anything else.
bool ParseTimeSetting(const std::string& text, Timing* t);

}  // namespace amplifier
