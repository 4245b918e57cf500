// build/ampflash-sim as a child process for a test: started with arguments,
// its announcement line read, stopped by its own pid.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace amptest {

inline std::string SimBinary() {
    const char* dir = std::getenv("AMPFLASH_BUILD_DIR");
#ifdef AMPFLASH_BUILD_DIR
    if (!dir || !*dir) dir = AMPFLASH_BUILD_DIR;
#endif
    return std::string(dir ? dir : ".") + "/ampflash-sim";
}

class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<std::string> argv_s = {SimBinary()};
            argv_s.insert(argv_s.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& a : argv_s) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        // The announcement: one line, within a few seconds.
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            char c;
            if (read(out_, &c, 1) != 1 || c == '\n') break;
            line_ += c;
        }
    }

    ~SimProcess() { Stop(); }

    // Sends `sig` and waits for the process; its exit status, or -1.
    int Stop(int sig = SIGTERM) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        if (out_ >= 0) close(out_);
        out_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& line() const { return line_; }

    // From "ampflash-sim: listening on 127.0.0.1:PORT (RFC 2217)".
    int port() const {
        const std::string key = "listening on 127.0.0.1:";
        const std::size_t at = line_.find(key);
        return at == std::string::npos ? 0 : std::atoi(line_.c_str() + at + key.size());
    }

    // From "ampflash-sim: pseudo-terminal /dev/pts/N".
    std::string pty_path() const {
        const std::string key = "pseudo-terminal ";
        const std::size_t at = line_.find(key);
        return at == std::string::npos ? "" : line_.substr(at + key.size());
    }

    std::string url() const { return "//127.0.0.1:" + std::to_string(port()); }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string line_;
};

}  // namespace amptest
