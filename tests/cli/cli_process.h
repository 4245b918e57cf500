// Runs build/ampflash as a child process: arguments, extra environment,
// standard input from /dev/null; collects stdout, stderr and the exit status.
// Paths come from AMPFLASH_BUILD_DIR.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace clitest {

struct Result {
    int exit = -1;  // exit status, or -1 when killed (time-out or signal)
    std::string out, err;
};

// build/<name> for a program of the build.
std::string Program(const std::string& name);

// `env` entries are "NAME=VALUE" to set or "NAME" to remove. The child is
// killed after `timeout_s` seconds. `on_output`, if given, sees the output so
// far each time more has come (to act at a point of the run).
Result Ampflash(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, int timeout_s = 120,
                const std::function<void(const Result&)>& on_output = {});

// The same as another user (through runuser; the caller must be root).
Result AmpflashAs(const std::string& user, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}, int timeout_s = 120);

// The same with stdout and stderr on one pseudo-terminal (as on a console);
// `out` gets what the terminal received.
Result AmpflashOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                     int timeout_s = 120);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// The lines of `text` (split at '\n', without them; no empty last line).
std::vector<std::string> Lines(const std::string& text);

}  // namespace clitest
