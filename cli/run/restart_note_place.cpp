#include <sys/stat.h>

#include "cli/run/restart_note.h"
#include "platform/serial/com_numbers.h"

namespace cli {
namespace {

constexpr const char* kNotesName = "restart-notes";
constexpr mode_t kStateDirMode = 0700;  // the user's own state

}  // namespace

std::string RestartNotesFile() {
    const std::string numbers = platform::ComNumbersFile();
    return numbers.substr(0, numbers.rfind('/') + 1) + kNotesName;
}

void MakeNotesFolder(const std::string& file) {
    // The user's state folder, as the COM numbers make it.
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1))
        ::mkdir(file.substr(0, slash).c_str(), kStateDirMode);
}

}  // namespace cli
