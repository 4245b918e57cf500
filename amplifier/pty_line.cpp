/*
 * Puts the amplifier on a pseudo-terminal, served on the real clock. Open creates the pair, keeps
 * a slave descriptor of its own set raw at 9600, makes the master non-blocking and watches the
 * slave's path with inotify. Run then loops: it reads back the slave's settings, advances the
 * amplifier to now, writes what the amplifier sent to the host into the master, and sleeps in
 * ppoll until the next event, input, an open or close, or at most kRatePoll. Bytes read from the
 * master go to HostSend, and a close that leaves no client clears the exclusive flag.
 */
#include "amplifier/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace amplifier {

namespace {

// The other side may change the rate at any time without telling us; look
// this often.
constexpr Micros kRatePoll = 10'000;
// The buffer size for each read from and write to the master.
constexpr std::size_t kChunk = 4096;

struct SpeedCode {
    speed_t code;
    std::uint32_t rate;
};
// Speed codes that ReadLine turns back into bit rates; a code not listed here gives a rate of 0.
constexpr SpeedCode kSpeeds[] = {{B300, 300},     {B600, 600},     {B1200, 1200},   {B2400, 2400},
                                 {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
                                 {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};

Micros Now() { return platform::clock().Now(); }

}  // namespace

PtyLine::PtyLine(Amplifier& amp) : amp_(amp) {}

PtyLine::~PtyLine() {
    if (watch_ >= 0) close(watch_);
    if (keeper_ >= 0) close(keeper_);
    if (master_ >= 0) close(master_);
}

bool PtyLine::Open(std::string* path, std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    // On any failure below, the descriptors opened so far stay set and the destructor closes them.
    keeper_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios t{};
    if (keeper_ < 0 || tcgetattr(keeper_, &t) != 0) {
        *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return false;
    }
    // Raw bytes until the other side sets its own mode: no echo, no line editing.
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(keeper_, TCSANOW, &t);
    // Non-blocking, so reads and writes in Run never wait; a write that would block fails with
    // EAGAIN.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // From here on every open and close of the slave is somebody else's.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0 || inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE) < 0) {
        *error = std::string("cannot watch ") + name + ": " + std::strerror(errno);
        return false;
    }
    *path = name;
    // ReadLine only passes on settings that differ from line_, so the call after it hands the
    // amplifier the first settings even when they equal the defaults.
    ReadLine();
    amp_.SetHostLine(Now(), line_);
    return true;
}

// The slave's settings, as the master sees them.
void PtyLine::ReadLine() {
    termios t{};
    if (tcgetattr(master_, &t) != 0) return;
    platform::LineSettings s;
    // The output speed is taken as the line's rate; the input speed is not looked at.
    const speed_t code = cfgetospeed(&t);
    s.baud_rate = 0;
    for (const SpeedCode& sc : kSpeeds)
        if (sc.code == code) s.baud_rate = sc.rate;
    // Any character size other than 5, 6 or 7 counts as 8 bits.
    switch (t.c_cflag & CSIZE) {
        case CS5: s.data_bits = 5; break;
        case CS6: s.data_bits = 6; break;
        case CS7: s.data_bits = 7; break;
        default: s.data_bits = 8; break;
    }
    // With CMSPAR the parity is sticky: PARODD then means mark, otherwise space. Without PARENB
    // the parity keeps its LineSettings default.
    if (t.c_cflag & PARENB)
        s.parity = (t.c_cflag & CMSPAR) ? ((t.c_cflag & PARODD) ? platform::Parity::kMark : platform::Parity::kSpace)
                                        : ((t.c_cflag & PARODD) ? platform::Parity::kOdd : platform::Parity::kEven);
    s.stop_bits = (t.c_cflag & CSTOPB) ? platform::StopBits::kTwo : platform::StopBits::kOne;
    s.rts_cts = (t.c_cflag & CRTSCTS) != 0;
    s.xon_xoff = (t.c_iflag & (IXON | IXOFF)) != 0;
    // Run calls this on every pass, so only a change reaches the amplifier.
    if (s == line_) return;
    line_ = s;
    amp_.SetHostLine(Now(), line_);
}

void PtyLine::TakeOpensAndCloses() {
    // Events are variable length: each is an inotify_event header followed by e->len bytes of
    // name.
    alignas(inotify_event) char buf[4096];
    bool closed = false;
    for (;;) {
        const ssize_t n = read(watch_, buf, sizeof buf);
        // The descriptor is non-blocking, so the loop ends once the queue is drained.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->mask & IN_OPEN) ++clients_;
            if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                --clients_;
                closed = true;
            }
            // Lost events: count nobody, so that the flag is not kept for a
            // client that may be gone.
            if (e->mask & IN_Q_OVERFLOW) {
                clients_ = 0;
                closed = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    // After an overflow has set the count to 0, closes of clients counted before it would drive it
    // below zero.
    if (clients_ < 0) clients_ = 0;
    if (closed && clients_ == 0) ioctl(keeper_, TIOCNXCL);
}

void PtyLine::Run(int wake_fd) {
    std::uint8_t buf[kChunk];
    for (;;) {
        ReadLine();
        // Advanced first, so every byte the amplifier has sent by now is ready to take.
        amp_.AdvanceTo(Now());
        // Output that the slave's queue cannot take is lost, as on a line
        // nobody reads.
        while (std::size_t got = amp_.TakeHostBytes(buf, sizeof buf)) {
            // Any other write error ends Run.
            if (write(master_, buf, got) < 0 && errno != EAGAIN) return;
        }
        // NextEventTime may be far off or already past; the clamp keeps the wait between 0 and 10
        // ms, e.g. an event 3 ms away gives 3,000,000 ns.
        const Micros wait = std::clamp<Micros>(amp_.NextEventTime() - Now(), 0, kRatePoll);
        timespec ts{0, static_cast<long>(wait * 1000)};
        pollfd fds[3] = {{wake_fd, POLLIN, 0}, {master_, POLLIN, 0}, {watch_, POLLIN, 0}};
        if (ppoll(fds, 3, &ts, nullptr) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (fds[2].revents & POLLIN) TakeOpensAndCloses();
        if (fds[1].revents & POLLIN) {
            // Read again just before the data, so these bytes go out at the rate the client set
            // before writing them.
            ReadLine();
            const ssize_t r = read(master_, buf, sizeof buf);
            if (r > 0) amp_.HostSend(Now(), buf, static_cast<std::size_t>(r));
        }
    }
}

}  // namespace amplifier
