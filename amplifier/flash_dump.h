// Writes the amplifier's three flash memories to files.
#pragma once

#include <string>

#include "amplifier/amplifier.h"

namespace amplifier {

// Writes display.bin and control.bin (256 KiB each) and decoder.bin (8 MiB)
// into `dir`, each through a temporary file and a rename, so that a reader
// never sees half an image. False with *error set on failure.
bool DumpFlash(const Amplifier& amp, const std::string& dir, std::string* error);

}  // namespace amplifier
