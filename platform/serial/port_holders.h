// Which processes hold a local port open, found through /proc.
//
// Only processes whose descriptors this user may see are found: one's own
// processes, or every process for root. A pseudo-terminal's far end (the
// process that holds its master, and whatever slave descriptor that process
// keeps) is the line itself, not another user of it, and is not listed.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct PortHolder {
    int pid = 0;
    std::string name;  // the process's command name, from /proc/PID/comm
};

// Processes other than this one that have `path` (a character device) open,
// in pid order. Empty when `path` is no character device.
std::vector<PortHolder> FindPortHolders(const std::string& path);

// Processes other than this one that have the regular file `path` open (the
// same file: device and inode), in pid order.
std::vector<PortHolder> FindFileHolders(const std::string& path);

// "PID 123 (minicom)", "PID 123 (minicom) and PID 456 (ModemManager)".
std::string DescribeHolders(const std::vector<PortHolder>& holders);

}  // namespace platform
