/*
 * Recognizes one of the line options that write and probe share and stores it in LineOptions,
 * leaving an error text in *why when its value is missing or bad.
 */
#include "cli/base/cli.h"
#include "cli/ports/port_arg.h"

namespace cli {

bool TakeLineOption(ArgReader& r, LineOptions* out, std::string* why) {
    std::string v;
    if (r.Is("--port")) {
        if (!r.Value(&v) || v.empty()) *why = "--port needs a value";
        else *why = ParsePortArg(v, &out->port);
    } else if (r.Is("--allow-console") && r.Current() == "--allow-console") {
        out->allow_console = true;
    } else if (r.Is("--rate")) {
        if (!r.Value(&v)) *why = "--rate needs a value";
        else *why = ParseRate(v, &out->rate);
    } else if (r.Is("--trace")) {
        if (!r.Value(&v) || v.empty()) *why = "--trace needs a file name";
        else out->trace = v;
    } else {
        // Not a line option: nothing is taken and the caller handles the argument.
        return false;
    }
    return true;
}

}  // namespace cli
