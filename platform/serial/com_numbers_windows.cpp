// COM numbers on Windows are Windows's own: COMn is the port Windows gave
// that number (the Device Manager changes it), so nothing is kept and
// nothing can be assigned here.
#include <string>

#include "platform/serial/com_numbers.h"
#include "platform/serial/com_port_names.h"

namespace platform {
namespace {

constexpr const char* kWindowsOwn =
    "COM numbers are Windows's own: change them in the Device Manager (the port's properties, "
    "Port Settings, Advanced)";

std::string ComName(int number) { return "COM" + std::to_string(number); }

}  // namespace

ComNumber LookupComNumber(int number) {
    ComNumber c;
    c.number = number;
    if (!ComPortExists(ComName(number))) return c;
    c.source = ComNumber::Source::kSystem;
    c.target = ComPortPath(ComName(number));
    c.present = true;
    return c;
}

std::vector<ComNumber> ListComNumbers() {
    std::vector<ComNumber> numbers;
    for (int n = 1; n <= kComPortCount; ++n) numbers.push_back(LookupComNumber(n));
    return numbers;
}

std::string ComNumbersFile() { return {}; }

std::string DescribeComNumbering() { return "Windows's own numbers"; }

bool AssignComNumber(int, const std::string&, std::string* error, std::string*, std::string*) {
    *error = kWindowsOwn;
    return false;
}

bool UnassignComNumber(int, std::string* error, std::string*) {
    *error = kWindowsOwn;
    return false;
}

}  // namespace platform
