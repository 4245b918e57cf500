/*
 * Provides helpers for tests that run the program as a separate process on an X display. Xvfb
 * starts a virtual X server and reads back its display number. Child runs a program with extra
 * environment variables, a working directory and a log file. Desktop acts on windows by running
 * xdotool and import through the shell with DISPLAY set, and polls with a deadline until a window
 * appears or disappears. The pixel counters measure a rectangle of a screenshot, clipped to the
 * image first.
 */
#include "tests/support/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ampflash::test::x11 {

namespace {

using namespace std::chrono_literals;

// A shell word: the text in single quotes.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // Each single quote closes the quoted word, adds an escaped quote and reopens the word:
        // it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// An xdotool --name pattern that matches exactly `name`.
std::string ExactName(const std::string& name) {
    std::string out = "^";
    for (char c : name) {
        // Regex metacharacters are escaped, so "a.b" matches only a window named a.b and not
        // "axb".
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out + "$";
}

}  // namespace

std::string FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    // If PATH is unset, only these two directories are searched.
    const std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The comparison uses <=, so a trailing colon yields a final empty entry: "/usr/bin:" checks
    // /usr/bin/name and then /name.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    // An empty result means no executable was found.
    return {};
}

std::string BuildDir() {
    const char* env = std::getenv("AMPFLASH_BUILD_DIR");
    // If the variable is set but empty, it is treated as unset, and the build-time default is
    // used.
    return env && *env ? env : AMPFLASH_BUILD_DIR;
}

int WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // With WNOHANG, waitpid returns 0 while the child is still running, so the loop sleeps and
        // polls again.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // A waitpid error and a timeout both return -1.
        if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(20ms);
    }
}

Xvfb::Xvfb(const std::string& program, const std::string& screen) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        const int null = open("/dev/null", O_WRONLY);
        // Only stderr is discarded; stdout stays as it was inherited.
        dup2(null, 2);
        execl(program.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
              static_cast<char*>(nullptr));
        // Reached only if execl fails; 127 is the child's exit code.
        _exit(127);
    }
    close(fds[1]);
    // Xvfb writes the display number once it accepts clients; 20 s at most.
    pollfd p{fds[0], POLLIN, 0};
    std::string number;
    while (poll(&p, 1, 20000) == 1) {
        char c;
        // Reading stops at the newline, at end of file or on a read error.
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    // Digits "99" give display ":99". If nothing was read, display_ stays as it was.
    if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // A server that has not exited 5 s after SIGTERM is killed and then reaped.
    if (WaitFor(pid_, 5s) == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& dir, const std::string& log) {
    pid_ = fork();
    // The parent returns here. Everything below runs only in the child.
    if (pid_ != 0) return;
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // A failed chdir ends the child with 126, before any exec.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // If the log cannot be opened, the child keeps the inherited stdout and stderr.
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The argv pointers point into argv_s, which stays alive until execv replaces the process.
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

Child::~Child() {
    // A child that has already exited is only reaped. One still running is killed and then reaped.
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int Child::Wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    const int status = WaitFor(pid_, timeout);
    // Once the child has been reaped, pid_ is cleared, so the destructor does not wait on it
    // again.
    if (status != -1) pid_ = -1;
    return status;
}

Desktop::Desktop(std::string display)
    : display_(std::move(display)), xdotool_(FindProgram("xdotool")), import_(FindProgram("import")) {}

std::string Desktop::Shell(const std::string& command, int* status) const {
    // stderr is discarded. Failure shows only through the status that pclose returns.
    const std::string full = "export DISPLAY=" + display_ + "; ( " + command + " ) 2>/dev/null";
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int s = pclose(p);
    if (status) *status = s;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string Desktop::WaitWindow(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        // If several windows match, only the first id xdotool lists is used.
        const std::string id = Shell(xdotool_ + " search --onlyvisible --name " + Quote(ExactName(name)) + " | head -n 1");
        if (!id.empty()) return id;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return {};
}

bool Desktop::WaitGone(const std::string& name, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
        if (Shell(xdotool_ + " search --onlyvisible --name " + Quote(ExactName(name))).empty()) return true;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool Desktop::Focus(const std::string& id) const {
    // Without a window manager a new window may take the focus back just
    // after it was given elsewhere: ask again until the server agrees.
    for (int i = 0; i < 20; ++i) {
        // The timeout command stops a windowfocus --sync that never completes after 2 s.
        Shell("timeout 2 " + xdotool_ + " windowfocus --sync " + id);
        std::this_thread::sleep_for(100ms);
        if (Shell(xdotool_ + " getwindowfocus") == id) return true;
    }
    return false;
}

bool Desktop::Key(const std::string& id, const std::string& keys) const {
    if (!Focus(id)) return false;
    int status = 0;
    Shell(xdotool_ + " key " + keys, &status);
    return status == 0;
}

bool Desktop::Type(const std::string& id, const std::string& text) const {
    if (!Focus(id)) return false;
    int status = 0;
    Shell(xdotool_ + " type --delay 20 " + Quote(text), &status);
    return status == 0;
}

bool Desktop::Click(const std::string& id, int x, int y) const {
    if (!Focus(id)) return false;
    int status = 0;
    Shell(xdotool_ + " mousemove --window " + id + " " + std::to_string(x) + " " + std::to_string(y) + " click 1",
          &status);
    return status == 0;
}

QImage Desktop::Shot(const std::string& id, const std::string& path) const {
    // An old file at the path is removed first, so a failed shot cannot load an earlier image.
    std::remove(path.c_str());
    int status = 0;
    Shell(import_ + " -window " + id + " " + Quote(path), &status);
    // A non-zero status from import returns a null image.
    if (status != 0) return {};
    return QImage(QString::fromStdString(path));
}

int DarkPixels(const QImage& image, const QRect& r) {
    int n = 0;
    const QRect in = r.intersected(image.rect());
    for (int y = in.top(); y <= in.bottom(); ++y)
        for (int x = in.left(); x <= in.right(); ++x) n += qGray(image.pixel(x, y)) < 96;
    return n;
}

int BluePixels(const QImage& image, const QRect& r) {
    int n = 0;
    const QRect in = r.intersected(image.rect());
    for (int y = in.top(); y <= in.bottom(); ++y)
        for (int x = in.left(); x <= in.right(); ++x) {
            const QRgb c = image.pixel(x, y);
            // Counts pixels whose blue channel exceeds red by more than 60.
            n += qBlue(c) - qRed(c) > 60;
        }
    return n;
}

int ChangedPixels(const QImage& a, const QImage& b, const QRect& r) {
    int n = 0;
    // The rectangle is clipped to both images, so images of different sizes compare only where
    // they overlap.
    const QRect in = r.intersected(a.rect()).intersected(b.rect());
    for (int y = in.top(); y <= in.bottom(); ++y)
        for (int x = in.left(); x <= in.right(); ++x) n += std::abs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y))) > 40;
    return n;
}

}  // namespace ampflash::test::x11
