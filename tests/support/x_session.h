// Real programs in a real X server, driven as a person would: an Xvfb of the
// test's own on a free display, windows found by caption, keys and clicks
// through xdotool, screenshots through ImageMagick's import. Every process
// started here is ended by its own pid.
#pragma once

#include <sys/types.h>

#include <QImage>
#include <QRect>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace ampflash::test::x11 {

// The full path of `name` on PATH, or empty.
std::string FindProgram(const char* name);
// The build directory (AMPFLASH_BUILD_DIR from the environment or the build).
std::string BuildDir();
// Waits up to `timeout` for `pid` to end; its wait status, or -1.
int WaitFor(pid_t pid, std::chrono::milliseconds timeout);

// An X server on a free display (-displayfd), ended by its pid.
class Xvfb {
public:
    explicit Xvfb(const std::string& program, const std::string& screen = "1024x768x24");
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }  // ":N", empty if it did not start

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A child program with extra environment, in a working directory, with its
// output in a log file. Killed (by pid) if still running at destruction.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& dir, const std::string& log);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    // Waits for the exit; the wait status, or -1 on time-out (still running).
    int Wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
};

// xdotool and import on one display.
class Desktop {
public:
    explicit Desktop(std::string display);
    bool ok() const { return !xdotool_.empty() && !import_.empty(); }

    // Runs a shell command on the display; its output without the last newline.
    std::string Shell(const std::string& command, int* status = nullptr) const;
    // The id of a visible window whose name is exactly `name`, waiting up to
    // `timeout`; empty if none appeared.
    std::string WaitWindow(const std::string& name, std::chrono::milliseconds timeout) const;
    // Waits until no visible window is named `name`.
    bool WaitGone(const std::string& name, std::chrono::milliseconds timeout) const;
    // Gives `id` the keyboard focus and waits until the server reports it.
    bool Focus(const std::string& id) const;
    // Keys (xdotool key names, e.g. "alt+s", "Return") to the focused `id`.
    bool Key(const std::string& id, const std::string& keys) const;
    // Types `text` into the focused `id`.
    bool Type(const std::string& id, const std::string& text) const;
    // A left click at (x, y) inside `id`.
    bool Click(const std::string& id, int x, int y) const;
    // Saves a picture of `id` ("root" for the whole screen) as PNG.
    QImage Shot(const std::string& id, const std::string& path) const;

private:
    std::string display_, xdotool_, import_;
};

// Pixels of `r` in `image` darker than a gray of 96 (text in black).
int DarkPixels(const QImage& image, const QRect& r);
// Pixels of `r` in a strong blue (a progress bar's fill, not text or frames).
int BluePixels(const QImage& image, const QRect& r);
// Pixels of `r` whose gray value differs by more than 40 between `a` and `b`.
int ChangedPixels(const QImage& a, const QImage& b, const QRect& r);

}  // namespace ampflash::test::x11
