// Why a port failed, under the window's own message: the port failures a
// technician meets, each with the reason line (device and the system's
// reason) and the hint it prints; and a line lost in the middle of a run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::Lines;
using clitest::Result;
using clitest::TempDir;

constexpr const char* kOpenBox = "RS232-C ERROR !: Can Not Open Com Port";
constexpr const char* kOpenError = "Communication error: Can not open RS232-C port !";

// A failed run's standard error: the boxes with their reason lines, then
// what the run left behind (from "Stopped by the failure ..." on).
struct FailureOutput {
    std::vector<std::string> boxes, state;
};
FailureOutput SplitFailure(const std::string& err) {
    FailureOutput f;
    for (const std::string& line : Lines(err))
        (f.state.empty() && !line.starts_with("Stopped by the failure") ? f.boxes : f.state).push_back(line);
    return f;
}
constexpr const char* kPortsHint = "  hint: 'ampflash ports' lists the serial ports of this machine";
constexpr const char* kNotSerialHint = "  hint: name a serial port: 'ampflash ports' lists them";

// A pseudo-terminal whose master this test holds: a port no amplifier answers on.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        path_ = ptsname(master_);
    }
    ~Pty() {
        if (master_ >= 0) close(master_);
    }
    const std::string& path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

// Another program with the port open: started with its stdin on the device,
// or as a Python program that holds it; stopped by its pid.
class Holder {
public:
    // Runs argv with stdin from `stdin_path` (if not empty); waits for a line
    // on its stdout when `wait_ready`.
    Holder(const std::vector<std::string>& args, const std::string& stdin_path, bool wait_ready) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (!stdin_path.empty()) {
                const int fd = open(stdin_path.c_str(), O_RDWR | O_NOCTTY);
                dup2(fd, STDIN_FILENO);
            }
            dup2(ready[1], STDOUT_FILENO);
            // Not the project's root: Python would take its serial/ folder for the module.
            if (chdir("/") != 0) _exit(126);
            std::vector<std::string> a = args;
            std::vector<char*> argv;
            for (auto& s : a) argv.push_back(s.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(ready[1]);
        ready_ = ready[0];  // open while it runs: it may write more
        if (wait_ready) {
            pollfd p{ready_, POLLIN, 0};
            char c;
            if (poll(&p, 1, 10000) > 0) (void)!read(ready_, &c, 1);
        }
    }
    ~Holder() {
        if (ready_ >= 0) close(ready_);
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
};

// A TCP port on 127.0.0.1 where nothing listens now.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A TCP server that takes connections (the kernel does) and never speaks.
class MuteServer {
public:
    MuteServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~MuteServer() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class PortReasons : public ::testing::Test {
protected:
    void SetUp() override {
        const auto r = updatefile::UpdateFileBuilder().Title("reasons").Control(updatefile::Bytes(300, 0x5A)).Save(
            dir_.File("u.BIN"));
        ASSERT_EQ(r, "");
        // Readable for the other user of the permission case.
        chmod(dir_.path().c_str(), 0755);
        chmod(dir_.File("u.BIN").c_str(), 0644);
    }

    Result Write(const std::string& port, const std::string& user = "") {
        const std::vector<std::string> args = {"write", dir_.File("u.BIN"), "--port", port, "--only", "control"};
        return user.empty() ? clitest::Ampflash(args) : clitest::AmpflashAs(user, args);
    }

    TempDir dir_;
};

// Each failure to open: exit 10 with the window's two lines, and between them
// the device with the system's reason and, where one helps, a hint.
TEST_F(PortReasons, EachFailureToOpenSaysWhyUnderTheBox) {
    clitest::WriteFile(dir_.File("notes.txt"), "not a port\n");

    // A port this user may not open: group dialout, read and write for the group only.
    Pty guarded;
    ASSERT_FALSE(guarded.path().empty());
    const group* dialout = getgrnam("dialout");
    const bool as_other_user = geteuid() == 0 && dialout != nullptr;
    if (as_other_user) {
        ASSERT_EQ(chown(guarded.path().c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(chmod(guarded.path().c_str(), 0660), 0);
    }
    // A port the other user may open, held exclusively (TIOCEXCL, no lock)
    // by a program of root's, which that user cannot see in /proc.
    Pty exclusive;
    if (as_other_user) {
        ASSERT_EQ(chown(exclusive.path().c_str(), 65534, 65534), 0);
    }
    Holder root_program({"/usr/bin/python3", "-c",
                         "import fcntl, os, sys, termios, time\n"
                         "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
                         "fcntl.ioctl(fd, termios.TIOCEXCL)\n"
                         "print('ready', flush=True)\n"
                         "time.sleep(60)\n",
                         exclusive.path()},
                        "", true);

    // A terminal program on the line, without any lock; a Python program
    // that holds the port with python3-serial's exclusive lock.
    Pty watched, locked;
    Holder terminal({"sleep", "60"}, watched.path(), false);
    Holder python({"/usr/bin/python3", "-c",
                   "import serial, sys, time\n"
                   "p = serial.Serial(sys.argv[1], exclusive=True)\n"
                   "print('ready', flush=True)\n"
                   "time.sleep(60)\n",
                   locked.path()},
                  "", true);
    // sleep has its stdin open once it has started; give it a moment.
    usleep(200 * 1000);

    const int free_port = FreePort();
    MuteServer mute;
    const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(free_port);
    const std::string silent = "rfc2217://127.0.0.1:" + std::to_string(mute.port());

    struct Case {
        std::string what;
        std::string port;
        std::string user;          // run as this user; empty: as the test
        std::string reason;        // the line under the box, exactly
        std::string reason_start;  // or only its start (words from the resolver vary)
        std::string hint;          // the hint line, or none
    };
    std::vector<Case> cases = {
        {"missing", dir_.File("ttyUSB7"), "", "  " + dir_.File("ttyUSB7") + ": No such file or directory", "",
         kPortsHint},
        {"directory", dir_.path(), "", "  " + dir_.path() + ": Is a directory", "", kNotSerialHint},
        {"/dev/null", "/dev/null", "", "  /dev/null: not a serial device: a character device that is no tty", "",
         kNotSerialHint},
        {"regular file", dir_.File("notes.txt"), "",
         "  " + dir_.File("notes.txt") + ": not a serial device: a regular file", "", kNotSerialHint},
        {"held, no lock", watched.path(), "",
         "  " + watched.path() + ": in use by another program (it has the port open); held by PID " +
             std::to_string(terminal.pid()) + " (sleep)",
         "", "  hint: close it first; a second program on the line would mix its bytes with the update"},
        {"held with a lock", locked.path(), "",
         "  " + locked.path() + ": in use by another program (it holds the port's lock); held by PID " +
             std::to_string(python.pid()) + " (python3)",
         "", "  hint: close it first, then try again"},
        {"refused", refused, "", "  " + refused + ": Connection refused", "",
         "  hint: nothing listens on 127.0.0.1:" + std::to_string(free_port) +
             ": is the server running, and is that its port?"},
        {"unresolvable", "rfc2217://no-such-host.invalid:2217", "", "",
         "  rfc2217://no-such-host.invalid:2217: cannot resolve no-such-host.invalid: ",
         "  hint: check the host name, or give the server's IP address"},
        {"no RFC 2217", silent + "?timeout=1", "",
         "  " + silent + ": no RFC 2217 answer from 127.0.0.1:" + std::to_string(mute.port()) + " within 1 s", "",
         "  hint: it takes TCP connections but does not speak RFC 2217 (telnet COM-PORT-OPTION); ser2net does with "
         "'telnet(rfc2217)' in its accepter"},
    };
    if (as_other_user) {
        cases.push_back({"permission denied", guarded.path(), "nobody", "  " + guarded.path() + ": Permission denied",
                         "",
                         "  hint: the port belongs to the group dialout: add yourself with 'sudo usermod -aG dialout "
                         "nobody', then log out and in again (a new login is needed); or give the desktop's user this one "
                         "adapter without the group: /usr/share/doc/ampflash/examples/70-ampflash-uaccess.rules"});
        cases.push_back({"held exclusively, holder not visible", exclusive.path(), "nobody",
                         "  " + exclusive.path() + ": in use by another program (it holds the port exclusively)", "",
                         "  hint: the program that holds it is not one this user may see; close it, or ask who runs "
                         "it"});
    } else {
        std::printf("[ note ] not root: the permission case (runuser) is left out\n");
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = Write(c.port, c.user);
        EXPECT_EQ(r.exit, 10) << r.err;
        const FailureOutput f = SplitFailure(r.err);
        const auto& err = f.boxes;
        ASSERT_EQ(err.size(), c.hint.empty() ? 3u : 4u) << r.err;
        // Nothing reached the amplifier.
        EXPECT_EQ(f.state, (std::vector<std::string>{"Stopped by the failure in CONTROL at adjust-baud-rate.",
                                                     "CONTROL: untouched",
                                                     "A new run must include CONTROL (--only control)."}))
            << r.err;
        EXPECT_EQ(err.front(), kOpenBox);
        if (c.reason_start.empty()) {
            EXPECT_EQ(err[1], c.reason);
        } else {
            EXPECT_EQ(err[1].rfind(c.reason_start, 0), 0u) << err[1];
        }
        if (!c.hint.empty()) {
            EXPECT_EQ(err[2], c.hint);
        }
        EXPECT_EQ(err.back(), kOpenError);
    }
}

// A run whose line went in the CONTROL section's blocks (two box lines and
// three state lines, checked by the caller): where it stopped, what the
// CONTROL flash holds now, and the box of the write or the read of a reply
// (whichever met the lost line first).
void ExpectStoppedInControlBlocks(const FailureOutput& f) {
    EXPECT_EQ(f.state[0].rfind("Stopped by the failure in CONTROL at block ", 0), 0u) << f.state[0];
    // The block in flight went out: it is sent, not confirmed.
    EXPECT_TRUE(f.state[1].starts_with("CONTROL: partly written (blocks ") ||
                f.state[1] == "CONTROL: erased (nothing written)" ||
                f.state[1] == "CONTROL: erased (no block acknowledged, the 1st sent, not confirmed)")
        << f.state[1];
    EXPECT_TRUE(f.boxes[0] == "Communication error: Can not write to RS232-C port !" ||
                f.boxes[0] == "Comm Port Error: Comm port read error !")
        << f.boxes[0];
}

// The line goes away in the middle of the CONTROL section: the server closes
// the connection, or the pseudo-terminal's other end goes. The window's
// message comes first, then what happened to the line.
TEST_F(PortReasons, ALineLostInTheMiddleOfARunSaysSo) {
    {
        SCOPED_TRACE("server closed");
        amptest::SimProcess sim({"--listen", "127.0.0.1:0", "--time", "erase=100", "--fault", "drop:control:3"});
        ASSERT_GT(sim.port(), 0) << sim.line();
        const std::string url = "rfc2217://127.0.0.1:" + std::to_string(sim.port());
        const Result r = Write(url);
        const FailureOutput f = SplitFailure(r.err);
        const auto& err = f.boxes;
        ASSERT_EQ(err.size(), 2u) << r.err;
        ASSERT_EQ(f.state.size(), 3u) << r.err;
        ExpectStoppedInControlBlocks(f);
        // Closed or reset: "the server closed the connection[ (Connection reset by peer)]".
        EXPECT_EQ(err[1].rfind("  " + url + ": the server closed the connection", 0), 0u) << err[1];
        // The write program had blocks from this run: the tool waits for its restart.
        const auto out = Lines(r.out);
        ASSERT_GE(out.size(), 2u) << r.out;
        // The step's own line, or one of its progress lines.
        EXPECT_TRUE(out[out.size() - 2].starts_with("Loading CONTROL Program ...")) << out[out.size() - 2];
        EXPECT_EQ(out.back(), "Waiting for the amplifier to restart ...");
    }
    {
        SCOPED_TRACE("pty gone");
        amptest::SimProcess sim({"--pty", "--time", "erase=100"});
        ASSERT_FALSE(sim.pty_path().empty()) << sim.line();
        const Result r = clitest::Ampflash(
            {"write", dir_.File("u.BIN"), "--port", sim.pty_path(), "--only", "control", "--rate", "9600"}, {}, 120,
            [&](const Result& so_far) {
                // The step's first progress line: blocks are going out on
                // the reopened port (the step's own line comes before that).
                if (so_far.out.find("Loading CONTROL Program ...  ") != std::string::npos) sim.Stop(SIGKILL);
            });
        const FailureOutput f = SplitFailure(r.err);
        const auto& err = f.boxes;
        ASSERT_EQ(err.size(), 2u) << r.err;
        ASSERT_EQ(f.state.size(), 3u) << r.err;
        ExpectStoppedInControlBlocks(f);
        EXPECT_EQ(err[1], "  " + sim.pty_path() + ": the line was hung up: the other end of the pseudo-terminal closed");
    }
}

}  // namespace
