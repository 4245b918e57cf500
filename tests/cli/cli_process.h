// Runs build/ampflash (or another program of the build) as a child process:
// arguments, extra environment, standard input from /dev/null; collects
// stdout, stderr and the exit status.
// Paths come from AMPFLASH_BUILD_DIR.
#pragma once

#include <sys/types.h>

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

// The same for another program of the build (ampflash-gui, ampflash-sim).
Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}, int timeout_s = 120);

// The same with stdout and stderr on one pseudo-terminal (as on a console);
// `out` gets what the terminal received.
Result AmpflashOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                     int timeout_s = 120);

// build/ampflash running in the background, for tests that act while it runs
// (signals, a terminal that goes away). Its standard input is /dev/null and
// SIGINT has its default disposition, whatever the test runner inherited.
// Killed by its pid if still running when the object goes.
class AmpflashProcess {
public:
    // `on_terminal`: stdout and stderr on one pseudo-terminal whose session
    // the program leads (as a login shell's job); otherwise two pipes.
    // `program`: another program of the build may be run the same way;
    // `prefix`: a program that runs it (e.g. runuser as another user).
    AmpflashProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    bool on_terminal = false, std::string program = "ampflash",
                    std::vector<std::string> prefix = {});
    ~AmpflashProcess();
    AmpflashProcess(const AmpflashProcess&) = delete;
    AmpflashProcess& operator=(const AmpflashProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reads output until `text` has appeared on stdout (the terminal) after
    // what earlier calls consumed; false when it has not after `timeout_s`.
    bool WaitFor(const std::string& text, int timeout_s = 60);
    void Signal(int sig);
    // The terminal goes away: its master side is closed (the kernel then
    // sends SIGHUP, and writes to it fail).
    void HangUp();
    // Reads the rest and waits for the end; exit status, or -1 (time-out,
    // killed; *signal then holds the signal if it died of one).
    // `on_output` as for Ampflash().
    Result Finish(int timeout_s = 120, int* signal = nullptr,
                  const std::function<void(const Result&)>& on_output = {});

private:
    bool Pump(int timeout_ms);
    std::string program_;
    std::vector<std::string> prefix_;
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;  // on a terminal: out_ is the master, err_ unused
    std::string out_text_, err_text_;
    std::size_t seen_ = 0;  // how much of out_text_ WaitFor has consumed
};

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

// `s` quoted for a POSIX shell.
std::string ShellQuote(const std::string& s);
// What a shell command prints on its standard output.
std::string ShellOutput(const std::string& command);

// The lines of `text` (split at '\n', without them; no empty last line).
std::vector<std::string> Lines(const std::string& text);

}  // namespace clitest
