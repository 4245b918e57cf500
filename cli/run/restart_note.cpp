#include "cli/run/restart_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "app/error_table.h"
#include "cli/base/cli.h"
#include "platform/serial/com_numbers.h"
#include "platform/whole_file.h"

namespace cli {
namespace {

constexpr const char* kNotesName = "restart-notes";
constexpr std::size_t kMaxNotesBytes = 64 * 1024;  // a few lines; more is not ours
constexpr mode_t kStateDirMode = 0700;             // the user's own state

std::int64_t Micros(WallTime t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The notes still in force at `now`, by device.
std::map<std::string, std::int64_t> ReadNotes(std::int64_t now) {
    std::map<std::string, std::int64_t> notes;
    std::ifstream in(RestartNotesFile(), std::ios::binary);
    std::string text(kMaxNotesBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::int64_t until = 0;
        std::string device;
        if (words >> until && std::getline(words >> std::ws, device) && !device.empty() && until > now)
            notes[device] = until;
    }
    return notes;
}

}  // namespace

void SayWhyNoAnswer(const std::string& device, WallTime began, int exit) {
    if (exit != kExitReportedBase + kErrCheckComPortConnection) return;
    const auto overlap = RestartNoteOverlap(device, began);
    if (overlap.count() <= 0) return;
    std::fprintf(stderr,
                 "ampflash write: this run began %.1f s before the amplifier behind %s had surely restarted after "
                 "a run with --no-wait: it may still have run its write program, which takes the bit-rate probes "
                 "as data; run again, or switch the amplifier off and on first\n",
                 static_cast<double>(overlap.count()) / 1e6, device.c_str());
}

std::string RestartNotesFile() {
    const std::string numbers = platform::ComNumbersFile();
    return numbers.substr(0, numbers.rfind('/') + 1) + kNotesName;
}

void LeaveRestartNote(const std::string& device, WallTime quiet_at) {
    const std::int64_t now = Micros(std::chrono::system_clock::now());
    std::map<std::string, std::int64_t> notes = ReadNotes(now);
    if (Micros(quiet_at) > now) notes[device] = Micros(quiet_at);
    else notes.erase(device);
    std::string text;
    for (const auto& [name, until] : notes) text += std::to_string(until) + " " + name + "\n";
    const std::string file = RestartNotesFile();
    // The user's state folder, as the COM numbers make it.
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1))
        ::mkdir(file.substr(0, slash).c_str(), kStateDirMode);
    platform::WriteFileWhole(file, text);  // a hint: lost, it only says less
}

std::chrono::microseconds RestartNoteOverlap(const std::string& device, WallTime when) {
    const std::int64_t at = Micros(when);
    const auto notes = ReadNotes(at);
    const auto found = notes.find(device);
    return std::chrono::microseconds(found == notes.end() ? 0 : found->second - at);
}

}  // namespace cli
