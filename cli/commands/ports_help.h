// What `ampflash ports --help` says beyond its usage: where this system's
// ports and COM numbers come from.
#pragma once

#include <string_view>

namespace cli {

std::string_view PortsHelp();

}  // namespace cli
