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

// rfc2217://HOST:PORT or rfc2217s://HOST:PORT (over TLS) with a host and a
// port number 1..65535, options after a '?'.
bool IsRfc2217Url(const std::string& value);

// Makes COM1 stand for a device given directly, in this process only.
void UsePortArg(const PortArg& port);

class ArgReader;

// The options of the line that write and probe share.
struct LineOptions {
    PortArg port;                // --port
    bool allow_console = false;  // --allow-console
    int rate = 0;                // --rate; 0 when not given
    std::string trace;           // --trace FILE
};

// When the reader's current argument is one of the line options, takes it
// (and its value) into *out and returns true; *why is then set when it is
// bad.
bool TakeLineOption(ArgReader& r, LineOptions* out, std::string* why);

}  // namespace cli
