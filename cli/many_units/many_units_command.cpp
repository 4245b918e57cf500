// ampflash write with many ports: the checked copy, one child per unit, the
// loop that reads them, the summary, the report.
#include <QCryptographicHash>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/error_table.h"
#include "cli/base/cli.h"
#include "cli/many_units/many_units.h"
#include "cli/render/json_events.h"
#include "cli/ports/port_arg.h"
#include "cli/render/progress.h"
#include "cli/run/run_events.h"
#include "cli/run/sections.h"
#include "cli/form/session.h"
#include "cli/base/text.h"
#include "platform/steady_copy.h"

extern char** environ;

namespace cli {
namespace {

// The checked copy as each unit's process sees it.
constexpr int kChildFileFd = 3;
constexpr const char* kChildFile = "/proc/self/fd/3";
// Where this process keeps the copy: out of the way of descriptors 0..9.
constexpr int kCopyFdFloor = 10;
constexpr std::size_t kStderrTail = 4096;  // bytes of a unit's standard error kept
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

// The file's path from the root: a report names the file wherever the retry
// runs from.
std::string AbsolutePath(const std::string& file) {
    std::error_code error;
    const std::filesystem::path p = std::filesystem::absolute(file, error);
    return error ? file : p.lexically_normal().string();
}

std::string Now() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString(); }

// Starts `ampflash write` on one unit: the checked copy as descriptor 3, its
// JSON lines and standard error on two pipes, a process group of its own
// (a Ctrl-C on the terminal reaches this process, which passes it on once).
bool Spawn(const ManyUnitsArgs& a, int copy_fd, int rate, const Unit& u, Child* c, std::string* why) {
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
    std::vector<std::string> args = {"ampflash", "write", kChildFile, "--port", u.name, "--rate",
                                     std::to_string(rate), "--only", updatefile::TargetOptionList(u.targets), "--json"};
    if (!a.wait) args.emplace_back("--no-wait");
    if (a.allow_console) args.emplace_back("--allow-console");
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

// The whole lines a unit wrote, each event applied to the unit and shown.
void TakeUnitLines(const std::string& file, Child& c, Unit& unit, ManyUnitsView& view) {
    std::size_t nl;
    while ((nl = c.out_buf.find('\n')) != std::string::npos) {
        const std::string line = c.out_buf.substr(0, nl);
        c.out_buf.erase(0, nl + 1);
        JsonEvent event;
        if (const std::string why = ReadJsonLine(line, &event); !why.empty()) {
            // Not what a unit writes: said once a line, and the unit's end is
            // judged without it.
            std::fprintf(stderr, "ampflash write: %s: a line the unit wrote was ignored: %s\n", unit.name.c_str(),
                         why.c_str());
            continue;
        }
        // The unit reads the checked copy; its name is the file's.
        if (event.kind == EventKind::kRunStart) event.run_start.file = file;
        unit.Apply(event);
        view.Event(unit, event);
    }
}

// Waits for a unit whose pipes have both closed and judges its end; a unit
// that ended without its run's end is shown as lost.
void Reap(Child& c, Unit& unit, ManyUnitsView& view) {
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.reaped = true;
    unit.Gone(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.err_tail);
    if (unit.end == "lost") {
        JsonEvent lost;
        lost.kind = EventKind::kLost;
        lost.lost_text = unit.text;
        lost.lost_exit = unit.exit;
        view.Event(unit, lost);
    }
}

// Reads what one of a unit's pipes holds (standard output's lines are its
// events, standard error keeps a tail) and closes the pipe at its end.
void ReadUnitPipe(const std::string& file, bool is_out, Child& c, Unit& unit, ManyUnitsView& view) {
    int& fd = is_out ? c.out : c.err;
    const bool open = is_out ? Drain(c.out, &c.out_buf) : Drain(c.err, &c.err_tail);
    if (is_out) TakeUnitLines(file, c, unit, view);
    else if (c.err_tail.size() > kStderrTail) c.err_tail.erase(0, c.err_tail.size() - kStderrTail);
    if (!open) {
        ::close(fd);
        fd = -1;
    }
}

// Runs every unit to its end; returns the signal that asked for a stop (0
// when none did).
int RunUnits(const ManyUnitsArgs& a, const std::string& file, int copy_fd, int rate, std::vector<Unit>& units,
             ManyUnitsView& view) {
    const StopPipe stop;
    std::vector<Child> children(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::string why;
        if (!Spawn(a, copy_fd, rate, units[i], &children[i], &why)) {
            units[i].Gone(-1, "cannot start its process: " + why);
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
            ReadUnitPipe(file, is_out, c, units[i], view);
            if (c.out < 0 && c.err < 0 && !c.reaped) Reap(c, units[i], view);
        }
        view.Tick(platform::clock().Now());
    }
    return stop_signal;
}

// What the parent checks: the window's FILE SELECT on the copy.
struct Checked {
    int type = 0;
    updatefile::Sections sections;
    int error = -1;
};

Checked CheckCopy(int fd, const std::string& file) {
    Checked c;
    Session session;
    session.print_plain_boxes = true;
    if (!session.SelectFile("/proc/self/fd/" + std::to_string(fd), file)) {
        c.error = session.last_error();
        return c;
    }
    TForm1& f = session.form();
    c.type = f.FileType;
    c.sections = updatefile::SectionsOf(f.FileInfo, f.FileType);
    return c;
}

// How a write of many units ends before any unit starts: with --json in
// JSON too, as the run of one unit does.
class EarlyEnd {
public:
    EarlyEnd(bool json, StreamOutput& out) : json_(json), refusal_(out) {}
    int Refused(int code, const std::string& text, int exit) {
        if (json_) refusal_.Refused(code, text, code >= 0 ? Utf8FromAnsi(kErrorTable[code].caption) : "", exit);
        return exit;
    }
    int Refuse(const std::string& why) { return Refused(-1, why, UsageError("write", why)); }
    // A failure with the window's error code prints its box as a run of one
    // unit does, and why under it.
    int Fail(int code, const std::string& why, int exit) {
        if (code >= 0)
            std::fprintf(stderr, "%s: %s\n", Utf8FromAnsi(kErrorTable[code].caption).c_str(),
                         Utf8FromAnsi(kErrorTable[code].text).c_str());
        std::fprintf(stderr, "ampflash write: %s\n", why.c_str());
        return Refused(code, code >= 0 ? Utf8FromAnsi(kErrorTable[code].text) : why, exit);
    }

private:
    bool json_;
    JsonEvents refusal_;
};

// Which units, and the file: from the options, or from the report of the
// run to retry (`plan`). The exit status when the write ends here.
std::optional<int> ChooseUnits(const ManyUnitsArgs& a, EarlyEnd& end, RetryPlan* plan, std::vector<std::string>* ports,
                               std::string* file) {
    if (!a.retry_failed.empty()) {
        if (!ports->empty() || !a.ports_file.empty()) return end.Refuse("--retry-failed takes its ports from the report");
        if (a.only) return end.Refuse("--retry-failed takes what each unit still needs from the report, not --only");
        if (const std::string why = LoadRetryPlan(a.retry_failed, plan); !why.empty())
            return end.Fail(-1, why, kExitFailure);
        // The file as the first run named it, wherever this one runs from.
        if (file->empty()) *file = plan->path.empty() ? plan->file : plan->path;
        if (plan->retry.empty()) {
            if (!a.quiet && !a.json) std::printf("ampflash write: every unit of %s was written: nothing to do\n",
                                                 a.retry_failed.c_str());
            return kExitOk;
        }
        for (std::size_t i : plan->retry) ports->push_back(plan->units[i].name);
    } else {
        if (file->empty()) return end.Refuse("FILE is missing");
        if (!a.ports_file.empty())
            if (const std::string why = ReadPortsFile(a.ports_file, ports); !why.empty()) return end.Refuse(why);
        if (ports->empty()) return end.Refuse("no port given (--port or --ports-file)");
    }
    if (const std::string why = UnitLimitProblem(ports->size()); !why.empty()) return end.Refuse(why);
    if (const std::string same = SamePorts(*ports); !same.empty()) return end.Refuse(same);
    return std::nullopt;
}

// The file: copied once, sealed, checked as FILE SELECT checks it; with a
// retry, the same bytes as the first run's. The exit status when the write
// ends here.
std::optional<int> CopyAndCheck(const ManyUnitsArgs& a, EarlyEnd& end, const std::string& file, const RetryPlan& plan,
                                Copy* copy, Checked* checked) {
    if (const std::string why = MakeCopy(file, copy); !why.empty())
        return end.Fail(kErrCanNotOpenFile, why, kExitReportedBase + kErrCanNotOpenFile);
    if (!a.retry_failed.empty() && copy->sha256 != plan.sha256)
        return end.Fail(-1,
                        file + " is not the file " + a.retry_failed +
                            " was made with (its bytes differ): the units would hold programs of two files",
                        kExitUsage);
    *checked = CheckCopy(copy->fd, file);
    if (checked->type == 0) {
        const int code = checked->error;
        return end.Refused(code, code >= 0 ? Utf8FromAnsi(kErrorTable[code].text) : "the file was not accepted",
                           code >= 0 ? kExitReportedBase + code : kExitFailure);
    }
    return std::nullopt;
}

// One unit a port, each to write `targets`, or with a retry what it still needs.
std::vector<Unit> UnitsOf(const std::vector<std::string>& ports, const std::vector<int>& targets, const ManyUnitsArgs& a,
                          const RetryPlan& plan) {
    std::vector<Unit> units;
    for (const std::string& p : ports) {
        Unit u;
        u.name = p;
        u.targets = targets;
        units.push_back(u);
    }
    if (!a.retry_failed.empty())
        for (std::size_t k = 0; k < plan.retry.size(); ++k) units[k].targets = plan.units[plan.retry[k]].must_include;
    return units;
}

// What shows the units as they run: JSON, nothing, the table on a terminal,
// or plain lines. `json` is the JSON view when it is that one.
std::unique_ptr<ManyUnitsView> MakeView(const ManyUnitsArgs& a, StreamOutput& out, const std::vector<Unit>& units,
                                    ManyUnitsJson** json) {
    struct Silent final : ManyUnitsView {
        void Event(const Unit&, const JsonEvent&) override {}
        void End(const std::vector<Unit>&) override {}
    };
    if (a.json) {
        auto j = std::make_unique<ManyUnitsJson>(out);
        *json = j.get();
        return j;
    }
    if (a.quiet) return std::make_unique<Silent>();
    if (TextProgress::IsTerminal(STDOUT_FILENO))
        return std::make_unique<ManyUnitsTable>(out, units, TextProgress::Columns(STDOUT_FILENO));
    return std::make_unique<ManyUnitsLines>(out, a.verbose);
}

// The summary per unit; with --quiet only the units that failed, on
// standard error.
void ShowSummary(const ManyUnitsArgs& a, StreamOutput& out, const std::vector<Unit>& all) {
    if (!a.quiet && !a.json) {
        std::string text;
        for (const std::string& l : SummaryLines(all)) text += l + "\n";
        out.Write(text);
    } else if (a.quiet) {
        for (const Unit& u : all)
            if (!u.Succeeded())
                std::fprintf(stderr, "ampflash write: %s: %s%s%s\n", u.name.c_str(), u.end.c_str(),
                             u.text.empty() ? "" : ": ", u.text.c_str());
    }
}

}  // namespace

int WriteManyUnits(const ManyUnitsArgs& a) {
    StreamOutput out(STDOUT_FILENO);
    EarlyEnd end(a.json, out);
    RetryPlan plan;
    std::vector<std::string> ports = a.ports;
    std::string file = a.file;
    if (const std::optional<int> exit = ChooseUnits(a, end, &plan, &ports, &file)) return *exit;
    Copy copy;
    Checked checked;
    if (const std::optional<int> exit = CopyAndCheck(a, end, file, plan, &copy, &checked)) return *exit;
    const std::string model = ModelName(checked.type);
    std::optional<std::set<int>> only = a.only;
    if (!a.retry_failed.empty()) only = std::set<int>(plan.targets.begin(), plan.targets.end());
    const SectionChoice choice = ChooseSections(checked.sections, only, model);
    if (!choice.refusal.empty()) return end.Refuse(choice.refusal);
    std::vector<int> targets;
    for (int t = 0; t < 3; ++t)
        if (choice.chosen[t]) targets.push_back(t);

    ManyUnitsRun run;
    run.file = file;
    run.path = AbsolutePath(file);
    run.sha256 = copy.sha256;
    run.model = model;
    run.rate = a.rate ? a.rate : plan.rate ? plan.rate : kRates[0];
    run.targets = targets;
    run.started = Now();

    std::vector<Unit> units = UnitsOf(ports, targets, a, plan);
    if (!a.quiet && !a.json)
        out.Write("ampflash write: " + std::to_string(units.size()) + (units.size() == 1 ? " unit" : " units") +
                  ", " + updatefile::TargetOptionList(targets) + " of " + file + " at " + std::to_string(run.rate) + "\n");
    ManyUnitsJson* json = nullptr;
    const std::unique_ptr<ManyUnitsView> view = MakeView(a, out, units, &json);

    const int stop_signal = RunUnits(a, file, copy.fd, run.rate, units, *view);
    view->End(units);

    // The report: with a retry, every unit of the first run, the retried
    // ones as they are now.
    std::vector<Unit> all = units;
    if (!a.retry_failed.empty()) {
        all = plan.units;
        for (std::size_t k = 0; k < plan.retry.size(); ++k)
            all[plan.retry[k]] = MergeRetry(plan.units[plan.retry[k]], units[k]);
        run.targets = plan.targets;
    }
    bool all_ok = true;
    for (const Unit& u : units) all_ok = all_ok && u.Succeeded();
    run.exit = stop_signal ? 128 + stop_signal : all_ok ? kExitOk : kExitFailure;
    run.ended = Now();
    const Json report = ReportJson(run, all);
    if (json) json->Summary(report);
    ShowSummary(a, out, all);
    if (!a.report.empty()) {
        if (const std::string why = SaveReport(a.report, report); !why.empty()) {
            std::fprintf(stderr, "ampflash write: the report was not written: %s\n", why.c_str());
            if (run.exit == kExitOk) run.exit = kExitFailure;
        } else if (!a.quiet && !a.json) {
            out.Write("Report: " + a.report + "\n");
            if (!all_ok && !stop_signal)
                out.Write("What is missing, on those units only: ampflash write --retry-failed " + a.report + "\n");
        }
    }
    out.Flush(std::chrono::milliseconds(2000));
    return run.exit;
}

}  // namespace cli
