// Debian's ser2net as a child process: an RFC 2217 server in front of a local
// device. Its YAML goes to a folder of the test; it listens on 127.0.0.1 on
// a port the kernel picks, found through /proc; it is stopped by its own pid.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace clitest {

inline constexpr const char* kSer2net = "/usr/sbin/ser2net";
inline constexpr const char* kPlainAccepter = "telnet(rfc2217),tcp,127.0.0.1,0";

class Ser2net {
public:
    // Serves `device` from `dir` (config, pid file and log go there) with
    // `accepter` (the port is left for the kernel to pick: ",0" at its end)
    // and `options`, more YAML lines of the connection's options.
    Ser2net(const std::string& dir, const std::string& device, bool kick_old_user,
            const std::string& accepter = kPlainAccepter, const std::string& options = "") {
        const std::string config = dir + "/ser2net.yaml";
        std::ofstream(config) << "connection: &amp\n"
                              << "  accepter: " << accepter << "\n"
                              << "  connector: serialdev," << device << ",9600n81,local\n"
                              << "  options:\n"
                              << "    kickolduser: " << (kick_old_user ? "true" : "false") << "\n"
                              << options;
        const std::string log = dir + "/ser2net.log";
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            execl(kSer2net, kSer2net, "-n", "-c", config.c_str(), "-P", (dir + "/ser2net.pid").c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Its listening socket, once it is there.
        for (int i = 0; i < 100 && port_ == 0; ++i) {
            port_ = ListeningPort();
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~Ser2net() { Stop(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    int port() const { return port_; }
    std::string url() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }

private:
    // The port of the TCP socket ser2net listens on, or 0.
    int ListeningPort() const {
        std::set<std::string> inodes;
        const std::string fd_dir = "/proc/" + std::to_string(pid_) + "/fd";
        if (DIR* d = opendir(fd_dir.c_str())) {
            while (dirent* e = readdir(d)) {
                char link[64] = {};
                const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
                const std::string target(link, n > 0 ? static_cast<std::size_t>(n) : 0);
                if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
            }
            closedir(d);
        }
        // /proc/net/tcp: "sl local_address rem_address st ... uid timeout inode"; st 0A is LISTEN.
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line);
        while (std::getline(tcp, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
            f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (st == "0A" && inodes.count(inode)) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        }
        return 0;
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace clitest
