#include "cli/run/restart_note.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "app/error_table.h"
#include "cli/base/cli.h"
#include "platform/whole_file.h"

namespace cli {
namespace {

constexpr std::size_t kMaxNotesBytes = 64 * 1024;  // a few lines; more is not ours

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

void LeaveRestartNote(const std::string& device, WallTime quiet_at) {
    const std::int64_t now = Micros(std::chrono::system_clock::now());
    std::map<std::string, std::int64_t> notes = ReadNotes(now);
    if (Micros(quiet_at) > now) notes[device] = Micros(quiet_at);
    else notes.erase(device);
    std::string text;
    for (const auto& [name, until] : notes) text += std::to_string(until) + " " + name + "\n";
    const std::string file = RestartNotesFile();
    MakeNotesFolder(file);
    platform::WriteFileWhole(file, text);  // a hint: lost, it only says less
}

std::chrono::microseconds RestartNoteOverlap(const std::string& device, WallTime when) {
    const std::int64_t at = Micros(when);
    const auto notes = ReadNotes(at);
    const auto found = notes.find(device);
    return std::chrono::microseconds(found == notes.end() ? 0 : found->second - at);
}

}  // namespace cli
