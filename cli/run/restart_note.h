// What a run that did not wait for the amplifier's restart (--no-wait) tells
// the next process on the same port.
//
// The write program keeps taking every byte as data until it has had none
// for a while. A process that exits sooner leaves a note with the time until
// which the amplifier behind the port may still do that; a later run whose
// bit-rate adjustment then fails can say why. The note is a hint, nothing
// waits on it. Times are wall-clock times: they are compared across
// processes.
#pragma once

#include <chrono>
#include <string>

namespace cli {

using WallTime = std::chrono::system_clock::time_point;

// The amplifier behind `device` may take data until `quiet_at`.
void LeaveRestartNote(const std::string& device, WallTime quiet_at);
// How long before `when` the amplifier behind `device` was still noted as
// taking data (a positive duration); zero or less when no note says so.
std::chrono::microseconds RestartNoteOverlap(const std::string& device, WallTime when);

// After a run on `device` that began at `began` and ends with `exit`: when
// its bit-rate adjustment got no answer while a note said the amplifier may
// still have been taking data, says so on standard error.
void SayWhyNoAnswer(const std::string& device, WallTime began, int exit);

// $XDG_STATE_HOME/ampflash/restart-notes (on Windows under %LOCALAPPDATA%):
// one line per port, "MICROS DEVICE". (restart_note_place.cpp, Windows's:
// restart_note_place_windows.cpp)
std::string RestartNotesFile();
// Makes the user's folders the notes file `file` goes in, as far as missing.
void MakeNotesFolder(const std::string& file);

}  // namespace cli
