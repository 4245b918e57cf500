// The units' processes on POSIX: the checked copy in a sealed memory file,
// each unit a child started with posix_spawn that reads it as descriptor 3,
// and one poll loop over every child's pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "cli/many_units/many_units.h"
#include "cli/many_units/unit_processes.h"
#include "platform/steady_copy.h"

extern char** environ;

namespace cli {
namespace {

// The checked copy as each unit's process sees it.
constexpr int kChildFileFd = 3;
constexpr const char* kChildFile = "/proc/self/fd/3";
// Where this process keeps the copy: out of the way of descriptors 0..9.
constexpr int kCopyFdFloor = 10;
constexpr std::uint64_t kMaxFile = 0xFFFFFFFFull;  // a larger file is no update file

// ---- The checked copy ----

struct Copy {
    int fd = -1;
    std::string sha256;
    ~Copy() {
        if (fd >= 0) ::close(fd);
    }
};

// The file's bytes in a memory file sealed against any change, and their
// SHA-256. A file that changes while it is copied is copied again. "" or why
// not.
std::string MakeCopy(const std::string& path, Copy* copy) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) return path + ": " + std::strerror(errno);
    std::unique_ptr<int, void (*)(int*)> close_in(new int(in), [](int* fd) {
        ::close(*fd);
        delete fd;
    });
    // A reader that lets others read, as FILE SELECT's handles keep it: a
    // program that holds the file for itself keeps this one out.
    if (::flock(in, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return path + ": another program holds the file open for itself";
    struct stat st {};
    if (::fstat(in, &st) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFile) return path + ": 4 GiB or more: not an update file";
    platform::FileStamp stamp = platform::FileStamp::Of(st);
    bool no_memory_file = false;
    const int mem = platform::CopySteadily(in, &stamp, [&no_memory_file] {
        const int fd = ::memfd_create("ampflash-checked-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        no_memory_file = fd < 0;
        return fd;
    });
    if (mem < 0) {
        if (no_memory_file) return std::string("a memory file for the checked copy: ") + std::strerror(errno);
        if (errno == EBUSY) return path + ": the file keeps changing while it is read";
        return path + ": " + std::strerror(errno);
    }
    if (static_cast<std::uint64_t>(stamp.size) > kMaxFile) {
        ::close(mem);
        return path + ": 4 GiB or more: not an update file";
    }
    if (::fcntl(mem, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        const std::string why = std::string("sealing the checked copy: ") + std::strerror(errno);
        ::close(mem);
        return why;
    }
    copy->fd = ::fcntl(mem, F_DUPFD_CLOEXEC, kCopyFdFloor);
    ::close(mem);
    if (copy->fd < 0) return std::string("the checked copy: ") + std::strerror(errno);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buf(1 << 20);
    for (off_t off = 0;;) {
        const ssize_t n = ::pread(copy->fd, buf.data(), buf.size(), off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("the checked copy: ") + std::strerror(errno);
        if (n == 0) break;
        hash.addData(QByteArrayView(buf.data(), n));
        off += n;
    }
    copy->sha256 = hash.result().toHex().toStdString();
    return {};
}

// ---- The units' processes ----

struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string out_buf, err_tail;
    bool reaped = false;
};

volatile sig_atomic_t g_signal_pipe = -1;

void OnStopSignal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (g_signal_pipe >= 0) (void)!::write(g_signal_pipe, &b, 1);
    errno = saved;
}

// Starts `ampflash write` on one unit: the checked copy as descriptor 3, its
// JSON lines and standard error on two pipes, a process group of its own
// (a Ctrl-C on the terminal reaches this process, which passes it on once).
bool Spawn(const std::vector<std::string>& unit_args, int copy_fd, Child* c, std::string* why) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        *why = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    std::vector<std::string> args = {"ampflash"};
    args.insert(args.end(), unit_args.begin(), unit_args.end());
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&fa, copy_fd, kChildFileFd);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const int rc = ::posix_spawn(&c->pid, "/proc/self/exe", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        *why = std::strerror(rc);
        ::close(out[0]);
        ::close(err[0]);
        c->pid = -1;
        return false;
    }
    c->out = out[0];
    c->err = err[0];
    ::fcntl(c->out, F_SETFL, O_NONBLOCK);
    ::fcntl(c->err, F_SETFL, O_NONBLOCK);
    return true;
}

// Reads what is there; false at the end of the pipe.
bool Drain(int fd, std::string* into) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into->append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

// The stop signals while units run: each is written to a pipe that the
// loop polls beside the units' output.
struct StopPipe {
    int fds[2] = {-1, -1};
    StopPipe() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
        g_signal_pipe = fds[1];
        struct sigaction sa {};
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        // The terminal going away ends no unit's run.
        std::signal(SIGHUP, SIG_IGN);
    }
    ~StopPipe() {
        g_signal_pipe = -1;
        if (fds[0] >= 0) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
    }
    StopPipe(const StopPipe&) = delete;
    StopPipe& operator=(const StopPipe&) = delete;
};

// Passes each signal that arrived on to every unit still running; returns
// the last one (0 when none came).
int PassOnStopSignals(int pipe_fd, const std::vector<Child>& children) {
    int last = 0;
    unsigned char s = 0;
    while (::read(pipe_fd, &s, 1) == 1) {
        last = s;
        // Each unit stops between two exchanges; a second signal ends them
        // at once, as it does for one.
        for (const Child& c : children)
            if (!c.reaped && c.pid > 0) ::kill(c.pid, s);
    }
    return last;
}

// Waits for a unit whose pipes have both closed.
void Reap(std::size_t i, Child& c, UnitSink& sink) {
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.reaped = true;
    sink.Ended(i, WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.err_tail);
}

// Reads what one of a unit's pipes holds (standard output goes to the sink,
// standard error keeps a tail) and closes the pipe at its end.
void ReadUnitPipe(std::size_t i, bool is_out, Child& c, UnitSink& sink) {
    int& fd = is_out ? c.out : c.err;
    const bool open = is_out ? Drain(c.out, &c.out_buf) : Drain(c.err, &c.err_tail);
    if (is_out) sink.Output(i, &c.out_buf);
    else if (c.err_tail.size() > kStderrTail) c.err_tail.erase(0, c.err_tail.size() - kStderrTail);
    if (!open) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

std::string MakeCheckedCopy(const std::string& path, CheckedCopy* copy) {
    auto held = std::make_shared<Copy>();
    if (std::string why = MakeCopy(path, held.get()); !why.empty()) return why;
    copy->sha256 = held->sha256;
    copy->name = "/proc/self/fd/" + std::to_string(held->fd);
    copy->unit_name = kChildFile;
    copy->held = held;
    return {};
}

int RunUnitProcesses(const std::vector<std::vector<std::string>>& unit_args, const CheckedCopy& copy,
                     UnitSink& sink) {
    const int copy_fd = static_cast<const Copy*>(copy.held.get())->fd;
    const StopPipe stop;
    std::vector<Child> children(unit_args.size());
    for (std::size_t i = 0; i < unit_args.size(); ++i) {
        std::string why;
        if (!Spawn(unit_args[i], copy_fd, &children[i], &why)) {
            sink.NotStarted(i, why);
            children[i].reaped = true;
        }
    }
    int stop_signal = 0;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, bool>> who;  // unit, stdout (else stderr)
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (children[i].out >= 0) {
                fds.push_back({children[i].out, POLLIN, 0});
                who.emplace_back(i, true);
            }
            if (children[i].err >= 0) {
                fds.push_back({children[i].err, POLLIN, 0});
                who.emplace_back(i, false);
            }
        }
        if (fds.empty()) break;
        if (stop.fds[0] >= 0) fds.push_back({stop.fds[0], POLLIN, 0});
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(ManyUnitsView::kTick / 1000));
        if (n < 0 && errno != EINTR) break;
        if (stop.fds[0] >= 0 && (fds.back().revents & POLLIN)) {
            if (const int sig = PassOnStopSignals(stop.fds[0], children)) stop_signal = sig;
        }
        for (std::size_t k = 0; k < who.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto [i, is_out] = who[k];
            Child& c = children[i];
            ReadUnitPipe(i, is_out, c, sink);
            if (c.out < 0 && c.err < 0 && !c.reaped) Reap(i, c, sink);
        }
        sink.Tick();
    }
    return stop_signal;
}

}  // namespace cli
