// What the command line says about a port beyond the window's boxes: under
// a box, why the port failed (the device and the system's reason, who holds
// it, a hint); before a run, what may get in the way on the line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/serial/port_failure.h"

namespace cli {

// If a port failed since the last call: prints, indented under the box
//   DEVICE: REASON[; held by PID N (NAME)]
//   hint: WHAT TO DO
//   note: WHAT THE DEVICE NOTICED BEFORE
// and forgets it. Prints nothing otherwise.
void PrintPortFailure(std::FILE* out);
// The same for a record already taken.
void PrintPortFailure(std::FILE* out, const platform::PortFailure& failure);

// Before a run on the port `port_name` (COM1..COM4 as the window chose it):
// a ModemManager warning where one applies, and one for a TLS client key
// that other users may read.
void PrintPortWarnings(std::FILE* out, const std::string& port_name);
// Those warnings, empty ones included (port_warnings.cpp; Windows's:
// port_warnings_windows.cpp).
std::vector<std::string> PortWarnings(const std::string& port_name);

}  // namespace cli
