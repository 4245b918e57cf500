// The commands of `ampflash`, one function each: the arguments after the
// command's name in, the process's exit status out (codes in cli/base/cli.h).
#pragma once

#include <string>
#include <vector>

namespace cli {

int CheckCommand(const std::vector<std::string>& args);
int WriteCommand(const std::vector<std::string>& args);
int PackCommand(const std::vector<std::string>& args);
int PortsCommand(const std::vector<std::string>& args);
int ProbeCommand(const std::vector<std::string>& args);

}  // namespace cli
