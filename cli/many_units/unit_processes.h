// What a write on many units needs of the operating system: the checked copy
// of the update file, one `ampflash write --json` process per unit, the stop
// passed on to them, and what a port name stands for. unit_processes.cpp and
// many_units_ports.cpp on POSIX, the *_windows.cpp files on Windows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace cli {

// The update file's bytes, copied once into something no process can change
// any more while the run lasts, and their SHA-256.
struct CheckedCopy {
    std::string sha256;
    std::string name;       // how this process opens the copy as a FILE
    std::string unit_name;  // how each unit's process opens it
    std::shared_ptr<void> held;  // the platform's hold on the copy
};

// "" or why not, naming `path` and the system's reason.
std::string MakeCheckedCopy(const std::string& path, CheckedCopy* copy);

// What the units' processes say, as it comes.
class UnitSink {
public:
    virtual ~UnitSink() = default;
    // Bytes the unit wrote on standard output were appended to `*out`: take
    // its whole lines.
    virtual void Output(std::size_t unit, std::string* out) = 0;
    // The unit's process ended with `exit` (-1: killed), its pipes drained;
    // `stderr_tail` is what it last said there.
    virtual void Ended(std::size_t unit, int exit, const std::string& stderr_tail) = 0;
    // Its process could not be started.
    virtual void NotStarted(std::size_t unit, const std::string& why) = 0;
    // At least every ManyUnitsView::kTick while units run.
    virtual void Tick() = 0;
};

// Runs this program once per element of `unit_args` (the arguments after the
// program's name), each with the copy readable as `copy.unit_name`, until every
// one has ended. Ctrl-C (SIGINT) and SIGTERM reach every unit. Returns the
// number of the last stop signal (SIGINT for Ctrl-C), 0 when none came.
int RunUnitProcesses(const std::vector<std::vector<std::string>>& unit_args, const CheckedCopy& copy,
                     UnitSink& sink);

// Bytes of a unit's standard error kept for its report.
constexpr std::size_t kStderrTail = 4096;

// ---- Port names ----

// Reads `path` into *text, stopping once it holds more than `limit` bytes.
// "" or the system's reason.
std::string ReadPortsFileText(const std::string& path, std::size_t limit, std::string* text);

// The device a port stands for, as a sentence about two ports names it.
std::string PortDeviceShown(const std::string& port);

}  // namespace cli
