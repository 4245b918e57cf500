/*
 * Refuses any many-unit write on Windows, with a message on standard error and the usage exit
 * status.
 */
#include <cstdio>

#include "cli/base/cli.h"
#include "cli/many_units/many_units.h"

namespace cli {

int WriteManyUnits(const ManyUnitsArgs&) {
    std::fputs("ampflash write: many units at once are not available in the Windows build yet\n", stderr);
    return kExitUsage;
}

}  // namespace cli
