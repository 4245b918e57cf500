#include <windows.h>

#include <cstdlib>

#include "cli/run/restart_note.h"

namespace cli {
namespace {

constexpr const char* kNotesPath = "\\ampflash\\restart-notes";  // under the user's local application data

}  // namespace

std::string RestartNotesFile() {
    const char* local = std::getenv("LOCALAPPDATA");
    return local && *local ? std::string(local) + kNotesPath : std::string();
}

void MakeNotesFolder(const std::string& file) {
    for (std::size_t slash = file.find('\\', 3); slash != std::string::npos; slash = file.find('\\', slash + 1))
        CreateDirectoryA(file.substr(0, slash).c_str(), nullptr);  // one that exists already is fine
}

}  // namespace cli
