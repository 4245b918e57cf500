#include "tests/cli/cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace clitest {
namespace {

// Runs build/ampflash with `args`, after `prefix` (a program that runs it, e.g. as another user).
[[noreturn]] void Exec(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::vector<std::string>& prefix = {}) {
    for (const std::string& e : env) {
        const std::size_t eq = e.find('=');
        if (eq == std::string::npos) unsetenv(e.c_str());
        else setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<std::string> argv_s = prefix;
    argv_s.push_back(Program("ampflash"));
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Reads every fd until all are closed or the deadline passes; false on
// time-out.
bool Drain(std::vector<std::pair<int, std::string*>> fds, int timeout_s, const std::function<void()>& on_output = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    auto give_up = [&fds] {
        for (auto& [fd, s] : fds) close(fd);
        return false;
    };
    while (!fds.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return give_up();
        std::vector<pollfd> p;
        for (auto& [fd, s] : fds) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return give_up();
        for (std::size_t i = p.size(); i-- > 0;) {
            if (!p[i].revents) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].first, buf, sizeof buf);
            // A pty master reads EIO once the child side is closed.
            if (n <= 0) {
                close(fds[i].first);
                fds.erase(fds.begin() + static_cast<long>(i));
            } else {
                fds[i].second->append(buf, static_cast<std::size_t>(n));
                if (on_output) on_output();
            }
        }
    }
    return true;
}

int Reap(pid_t pid, bool finished) {
    if (!finished) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result Run(const std::vector<std::string>& prefix, const std::vector<std::string>& args,
           const std::vector<std::string>& env, int timeout_s, const std::function<void(const Result&)>& on_output) {
    Result r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        Exec(args, env, prefix);
    }
    close(out[1]);
    close(err[1]);
    const bool finished = Drain({{out[0], &r.out}, {err[0], &r.err}}, timeout_s, [&] {
        if (on_output) on_output(r);
    });
    r.exit = Reap(pid, finished);
    return r;
}

}  // namespace

std::string Program(const std::string& name) {
    const char* dir = std::getenv("AMPFLASH_BUILD_DIR");
#ifdef AMPFLASH_BUILD_DIR
    if (!dir || !*dir) dir = AMPFLASH_BUILD_DIR;
#endif
    return std::string(dir ? dir : ".") + "/" + name;
}

Result Ampflash(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_s,
                const std::function<void(const Result&)>& on_output) {
    return Run({}, args, env, timeout_s, on_output);
}

Result AmpflashAs(const std::string& user, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  int timeout_s) {
    return Run({"/usr/sbin/runuser", "-u", user, "--"}, args, env, timeout_s, {});
}

Result AmpflashOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env, int timeout_s) {
    Result r;
    int master = -1;
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 100;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return r;
    if (pid == 0) Exec(args, env);
    const bool finished = Drain({{master, &r.out}}, timeout_s);
    r.exit = Reap(pid, finished);
    return r;
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "ampflash-cli-test.XXXXXX").string();
    if (mkdtemp(templ.data())) path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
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
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace clitest
