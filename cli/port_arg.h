// --port of write and probe: COM1..COM4, or a device given directly (a path,
// a name of /dev, rfc2217://HOST:PORT, sim:NAME), which COM1 then stands for
// in this run, as a user of the window would set it up.
#pragma once

#include <string>

namespace cli {

struct PortArg {
    int com = 1;         // the window's port button, 1..4
    std::string device;  // given directly: what COM1 stands for; else empty
};

// "" when `value` is a port, else why not.
std::string ParsePortArg(const std::string& value, PortArg* out);

// Makes COM1 stand for a device given directly, in this process only.
void UsePortArg(const PortArg& port);

}  // namespace cli
