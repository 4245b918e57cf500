/*
 * Runs the built program as a child process for the command-line tests and collects its exit
 * status, stdout and stderr. AmpflashProcess forks the child either on two pipes or on a
 * pseudo-terminal; in the child, Exec prepares signals, environment and stdin, then replaces the
 * process. In the parent, Pump polls the open descriptors into out_text_ and err_text_. WaitFor
 * and Finish are built on Pump, and Finish reaps or kills the child and clears pid_, so the
 * destructor only has to close descriptors. The free helpers wrap this for common cases and add a
 * self-removing temporary directory, whole-file I/O, line splitting and shell quoting.
 */
#include "tests/cli/cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

namespace clitest {
namespace {

// Runs build/<program> with `args`, after `prefix` (a program that runs it,
// e.g. as another user).
[[noreturn]] void Exec(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::vector<std::string>& prefix) {
    // A test runner started in the background passes SIGINT on ignored.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    // The signal mask survives execv, so it is cleared to match what a normal shell launch gives
    // the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // "NAME=value" entries set a variable and bare names remove it: "LANG=C" sets LANG, "HOME"
    // unsets HOME.
    for (const std::string& e : env) {
        const std::size_t eq = e.find('=');
        if (eq == std::string::npos) unsetenv(e.c_str());
        else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    // stdin always comes from /dev/null, even on a pseudo-terminal, so the child never waits on
    // input.
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    // argv[0] is the prefix's first element when there is one. execv does not search PATH, so a
    // prefix must start with a full path.
    std::vector<std::string> argv_s = prefix;
    argv_s.push_back(Program(program));
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the parent's copied atexit handlers and buffers,
    // and Finish then reports 127.
    _exit(127);
}

}  // namespace

// A non-empty AMPFLASH_BUILD_DIR in the environment wins over the compiled-in directory. With
// neither, the result is "./" plus the name.
std::string Program(const std::string& name) {
    const char* dir = std::getenv("AMPFLASH_BUILD_DIR");
#ifdef AMPFLASH_BUILD_DIR
    if (!dir || !*dir) dir = AMPFLASH_BUILD_DIR;
#endif
    return std::string(dir ? dir : ".") + "/" + name;
}

Result Ampflash(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_s,
                const std::function<void(const Result&)>& on_output) {
    return AmpflashProcess(args, env).Finish(timeout_s, nullptr, on_output);
}

Result AmpflashAs(const std::string& user, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  int timeout_s) {
    // runuser runs the program as the given user; the arguments after "--" reach the program
    // untouched.
    return AmpflashProcess(args, env, /*on_terminal=*/false, "ampflash", {"/usr/sbin/runuser", "-u", user, "--"})
        .Finish(timeout_s);
}

Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, int timeout_s) {
    return AmpflashProcess(args, env, /*on_terminal=*/false, program).Finish(timeout_s);
}

Result AmpflashOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_s) {
    return AmpflashProcess(args, env, /*on_terminal=*/true).Finish(timeout_s);
}

AmpflashProcess::AmpflashProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                 bool on_terminal, std::string program, std::vector<std::string> prefix)
    : program_(std::move(program)), prefix_(std::move(prefix)) {
    // forkpty makes out_ the master side, which carries everything the child writes to the
    // terminal, stdout and stderr alike. The 24 x 100 size gives the child fixed terminal
    // dimensions.
    if (on_terminal) {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 100;
        pid_ = forkpty(&out_, nullptr, nullptr, &ws);
        if (pid_ == 0) Exec(program_, args, env, prefix_);
        return;
    }
    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe ends out of the exec'd program; the dup2 copies on 1 and 2
    // do not inherit the flag, so they stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        Exec(program_, args, env, prefix_);
    }
    // The parent closes the write ends, so its reads see end-of-file once the child and its
    // descendants close theirs; otherwise Pump would never report the outputs closed.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

// Kills and reaps a child still running, so no zombie is left. After Finish has cleared pid_, only
// descriptors are closed here.
AmpflashProcess::~AmpflashProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

// Reads what is there within `timeout_ms`; false once every output is closed.
bool AmpflashProcess::Pump(int timeout_ms) {
    std::vector<pollfd> p;
    if (out_ >= 0) p.push_back({out_, POLLIN, 0});
    if (err_ >= 0) p.push_back({err_, POLLIN, 0});
    if (p.empty()) return false;
    // A timeout or a poll error still counts as open. Only after every descriptor has been closed
    // does Pump return false.
    if (poll(p.data(), p.size(), timeout_ms) <= 0) return true;
    for (const pollfd& q : p) {
        if (!q.revents) continue;
        char buf[4096];
        // One read of up to 4096 bytes per ready descriptor. Zero or an error closes it, which is
        // how end-of-file and a hung-up terminal both end up.
        const ssize_t n = read(q.fd, buf, sizeof buf);
        std::string& text = q.fd == out_ ? out_text_ : err_text_;
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else {
            // A pty master reads EIO once the child side is closed.
            close(q.fd);
            (q.fd == out_ ? out_ : err_) = -1;
        }
    }
    return true;
}

// Searches stdout from seen_ and moves seen_ past each match, so waiting twice for the same text
// needs two occurrences. It polls in slices of at most 100 ms until the deadline or until every
// output is closed.
bool AmpflashProcess::WaitFor(const std::string& text, int timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        const std::size_t at = out_text_.find(text, seen_);
        if (at != std::string::npos) {
            seen_ = at + text.size();
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !Pump(static_cast<int>(std::min<long long>(left, 100)))) return false;
    }
}

void AmpflashProcess::Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

// In terminal mode, closing the master hangs up the child's terminal. Later Pump calls simply skip
// out_.
void AmpflashProcess::HangUp() {
    if (out_ >= 0) close(out_);
    out_ = -1;
}

// Loops until the child has exited and every output is closed, so output written just before exit
// is not lost. on_output gets a snapshot of both texts each time new bytes arrive. A child still
// running at the deadline is killed, and its exit is reported as -1.
Result AmpflashProcess::Finish(int timeout_s, int* signal, const std::function<void(const Result&)>& on_output) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    Result r;
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::size_t before = out_text_.size() + err_text_.size();
        const bool open = Pump(50);
        if (on_output && out_text_.size() + err_text_.size() != before) {
            r.out = out_text_;
            r.err = err_text_;
            on_output(r);
        }
        if (!ended && waitpid(pid_, &status, WNOHANG) == pid_) ended = true;
        if (ended && !open) break;
        if (!open) usleep(20000);  // nothing left to read (a terminal hung up): wait for the end
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (signal) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // exit is -1 both for a child ended by a signal and for one killed at the deadline; the
    // optional signal output tells which signal it was.
    r.exit = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = out_text_;
    r.err = err_text_;
    return r;
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "ampflash-cli-test.XXXXXX").string();
    // mkdtemp replaces the six X characters in place. On failure path_ stays empty, and the
    // destructor then removes nothing.
    if (mkdtemp(templ.data())) path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    // Truncates or creates the file in binary mode and reports no failure; a path that cannot be
    // opened writes nothing.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline strips each '\n', so "a\nb\n" gives {"a", "b"} with no empty last entry, while
    // "a\n\nb" keeps the empty middle line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string ShellOutput(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    // Collects stdout only; the command's exit status from pclose is discarded, and a failed popen
    // gives an empty string.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace clitest
