// A local tty as a SerialDevice: raw 8-bit transfers on a non-blocking
// descriptor, with every wait a poll against a deadline on the program clock.
#include "platform/serial/tty_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/serial/port_failure.h"
#include "platform/serial/port_holders.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

// The kernel's termios2 (TCGETS2/TCSETS2): the C library's struct termios has
// another layout and cannot carry an arbitrary bit rate, so the device talks
// to the driver with this one. Same layout as the kernel's struct termios2.
struct KernelTermios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
static_assert(sizeof(KernelTermios2) == 44, "kernel termios2 layout");

const unsigned long kTcGets2 = _IOR('T', 0x2A, KernelTermios2);
const unsigned long kTcSets2 = _IOW('T', 0x2B, KernelTermios2);
// CBAUD value that says "the rate is in c_ispeed/c_ospeed".
constexpr tcflag_t kBaudOther = CBAUDEX;
constexpr int kVmin = 6;  // c_cc indexes of the kernel layout
constexpr int kVtime = 5;

// Rates that have a CBAUD code. A driver without arbitrary-rate support still
// takes these; any other rate goes as kBaudOther.
struct BaudCode {
    std::uint32_t rate;
    tcflag_t code;
};
constexpr BaudCode kBaudCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Pseudo-terminal slaves (/dev/pts/N) have device majors 136..143.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

bool IsPtySlave(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= kPtySlaveMajorFirst && major(st.st_rdev) <= kPtySlaveMajorLast;
}

// The bits of the termios that SetLine decides; read back and compared.
constexpr tcflag_t kIflagMask =
    IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF;
constexpr tcflag_t kOflagMask = OPOST;
constexpr tcflag_t kLflagMask = ISIG | ICANON | ECHO | ECHONL | IEXTEN;
constexpr tcflag_t kCflagMask = CSIZE | CSTOPB | CREAD | PARENB | PARODD | CLOCAL | CRTSCTS | CMSPAR;

// A pause while the transmitter drains: at least this, at most the time the
// queued bytes need (10 bit times each).
constexpr Micros kMinDrainPoll = 200;
constexpr int kBitsPerFrame = 10;

const char* kUsbSerialSysfs = "/sys/bus/usb-serial/devices/";

// The USB adapter's latency timer asked for, in ms.
constexpr const char* kShortLatencyMs = "1";

// Writes `value` into a sysfs attribute; false when it cannot.
bool WriteSysfs(const std::string& file, const std::string& value) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    return ok;
}

timespec ToTimespec(Micros us) {
    return timespec{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
}

// Waits for `events` on fd until `deadline` on the program clock (the real,
// monotonic clock when a tty is in use). Returns the revents, 0 when the
// deadline passed, -1 on an error.
int WaitFor(int fd, short events, Micros deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        timespec ts{};
        timespec* timeout = nullptr;
        if (deadline != std::numeric_limits<Micros>::max()) {
            Micros left = deadline - clock().Now();
            if (left <= 0) return 0;
            ts = ToTimespec(left);
            timeout = &ts;
        }
        int r = ::ppoll(&p, 1, timeout, nullptr);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return 0;
        return p.revents;
    }
}

void SleepReal(Micros us) {
    timespec ts = ToTimespec(us);
    ::ppoll(nullptr, 0, &ts, nullptr);
}

// What the device was like before this program changed it, put back when
// the port closes: the next program (a terminal, a logger) finds the line as
// it left it.
struct FoundState {
    std::optional<KernelTermios2> termios;       // the line settings
    std::optional<serial_struct> serial;         // the serial core's flags, when low latency was asked for
    std::string latency_timer_file, latency_ms;  // a USB adapter's latency timer, when it was shortened
};

class TtyDevice final : public SerialDevice {
public:
    TtyDevice(int fd, std::string path, bool is_pty, FoundState found)
        : fd_(fd), path_(std::move(path)), is_pty_(is_pty), found_(std::move(found)) {}

    ~TtyDevice() override {
        if (found_.termios && line_set_) ::ioctl(fd_, kTcSets2, &*found_.termios);
        if (found_.serial) ::ioctl(fd_, TIOCSSERIAL, &*found_.serial);
        // The exclusive flag belongs to the tty, not to this descriptor: a pty
        // keeps it while its master lives, so clear it for whoever opens next.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);  // HUPCL drops DTR and RTS; the flock goes with the descriptor
        if (!found_.latency_timer_file.empty()) WriteSysfs(found_.latency_timer_file, found_.latency_ms);
    }

    bool SetLine(const LineSettings& s) override {
        KernelTermios2 t{};
        if (::ioctl(fd_, kTcGets2, &t) != 0) return Complain("cannot read the line settings", errno);
        line_set_ = true;

        tcflag_t size = 0;
        switch (s.data_bits) {
            case 5: size = CS5; break;
            case 6: size = CS6; break;
            case 7: size = CS7; break;
            case 8: size = CS8; break;
            default: return false;
        }
        // 1.5 stop bits exist only with 5 data bits, where the UART gives them
        // for CSTOPB; two stop bits are not to be had with 5 data bits.
        bool cstopb = false;
        if (s.stop_bits == StopBits::kOneAndHalf) {
            if (s.data_bits != 5) return false;
            cstopb = true;
        } else if (s.stop_bits == StopBits::kTwo) {
            if (s.data_bits == 5) return false;
            cstopb = true;
        }

        // Raw: no line editing, echo, signals, translation or output
        // processing. A received break is ignored rather than read as 0x00,
        // which the boot-mode exchange would take for an answer.
        t.c_iflag &= ~kIflagMask;
        t.c_iflag |= IGNBRK;
        if (s.xon_xoff) t.c_iflag |= IXON | IXOFF;
        t.c_oflag &= ~kOflagMask;
        t.c_lflag &= ~kLflagMask;
        t.c_cflag &= ~(kCflagMask | CBAUD | CIBAUD);
        t.c_cflag |= size | CREAD | CLOCAL;
        if (cstopb) t.c_cflag |= CSTOPB;
        if (s.rts_cts) t.c_cflag |= CRTSCTS;
        switch (s.parity) {
            case Parity::kNone: break;
            case Parity::kOdd: t.c_cflag |= PARENB | PARODD; break;
            case Parity::kEven: t.c_cflag |= PARENB; break;
            case Parity::kMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
            case Parity::kSpace: t.c_cflag |= PARENB | CMSPAR; break;
        }
        t.c_cflag |= CbaudFor(s.baud_rate);
        t.c_ispeed = s.baud_rate;
        t.c_ospeed = s.baud_rate;
        t.c_cc[kVmin] = 1;
        t.c_cc[kVtime] = 0;

        if (::ioctl(fd_, kTcSets2, &t) != 0) {
            char what[64];
            std::snprintf(what, sizeof what, "the driver refuses %u bps", s.baud_rate);
            return Complain(what, errno);
        }

        // The ioctl succeeds when the driver took any part of the request;
        // only reading the settings back shows what it kept.
        KernelTermios2 back{};
        if (::ioctl(fd_, kTcGets2, &back) != 0) return Complain("cannot read the line settings back", errno);
        if ((back.c_iflag & kIflagMask) != (t.c_iflag & kIflagMask) ||
            (back.c_oflag & kOflagMask) != (t.c_oflag & kOflagMask) ||
            (back.c_lflag & kLflagMask) != (t.c_lflag & kLflagMask) ||
            (back.c_cflag & kCflagMask) != (t.c_cflag & kCflagMask) || back.c_cc[kVmin] != 1 ||
            back.c_cc[kVtime] != 0) {
            return Complain("the driver did not keep the raw 8-bit line settings");
        }
        if (back.c_ospeed != s.baud_rate || back.c_ispeed != s.baud_rate) {
            char what[96];
            std::snprintf(what, sizeof what, "asked for %u bps, the driver runs at %u/%u bps", s.baud_rate,
                          back.c_ospeed, back.c_ispeed);
            return Complain(what);
        }
        rate_ = s.baud_rate;
        return true;
    }

    bool GetLine(LineSettings* s) override {
        KernelTermios2 t{};
        if (::ioctl(fd_, kTcGets2, &t) != 0) return false;
        s->baud_rate = t.c_ospeed;
        switch (t.c_cflag & CSIZE) {
            case CS5: s->data_bits = 5; break;
            case CS6: s->data_bits = 6; break;
            case CS7: s->data_bits = 7; break;
            default: s->data_bits = 8; break;
        }
        if (!(t.c_cflag & PARENB)) {
            s->parity = Parity::kNone;
        } else if (t.c_cflag & CMSPAR) {
            s->parity = (t.c_cflag & PARODD) ? Parity::kMark : Parity::kSpace;
        } else {
            s->parity = (t.c_cflag & PARODD) ? Parity::kOdd : Parity::kEven;
        }
        if (!(t.c_cflag & CSTOPB)) {
            s->stop_bits = StopBits::kOne;
        } else {
            s->stop_bits = s->data_bits == 5 ? StopBits::kOneAndHalf : StopBits::kTwo;
        }
        s->rts_cts = (t.c_cflag & CRTSCTS) != 0;
        s->xon_xoff = (t.c_iflag & IXON) && (t.c_iflag & IXOFF);
        return true;
    }

    bool SetDtr(bool on) override { return SetModemLine(TIOCM_DTR, on); }
    bool SetRts(bool on) override { return SetModemLine(TIOCM_RTS, on); }

    bool SetBreak(bool on) override { return ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0; }

    bool Purge(bool rx, bool tx) override {
        if (!rx && !tx) return true;
        return ::tcflush(fd_, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH) == 0;
    }

    int ReadSome(std::uint8_t* buf, std::size_t n, Micros deadline) override {
        if (n == 0) return 0;
        n = std::min<std::size_t>(n, INT_MAX);
        bool hung_up = false;
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r > 0) return static_cast<int>(r);
            if (r == 0) return LineLost(0);  // end of file on a tty: the line was hung up
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return LineLost(errno);
            // Nothing to read although poll said the line is gone.
            if (hung_up) return LineLost(0);
            int ev = WaitFor(fd_, POLLIN, deadline);
            if (ev < 0) return LineLost(errno);
            if (ev == 0) return 0;
            hung_up = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        }
    }

    int WriteSome(const std::uint8_t* buf, std::size_t n, Micros deadline) override {
        n = std::min<std::size_t>(n, INT_MAX);
        std::size_t sent = 0;
        while (sent < n) {
            ssize_t r = ::write(fd_, buf + sent, n - sent);
            if (r > 0) {
                sent += static_cast<std::size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno != EAGAIN) return LineLost(errno);
            int ev = WaitFor(fd_, POLLOUT, deadline);
            if (ev < 0) return LineLost(errno);
            if (ev & (POLLERR | POLLNVAL)) return LineLost(0);
            if (ev == 0) break;
        }
        return static_cast<int>(sent - Drain(sent, deadline));
    }

private:
    // The line settings did not take: said under the box of the caller.
    bool Complain(const char* what, int error = 0) {
        PortFailure f;
        f.kind = PortFailureKind::kSettingsRefused;
        f.device = path_;
        f.error_number = error;
        f.reason = error ? std::string(what) + " (" + std::strerror(error) + ")" : what;
        RecordPortFailure(std::move(f));
        return false;
    }

    // The line went away under a transfer (errno `error`, or 0 for a hang-up).
    // Returns the transfer's -1.
    int LineLost(int error) {
        PortFailure f;
        f.kind = PortFailureKind::kLineLost;
        f.device = path_;
        f.error_number = error;
        if (error == 0 || error == EIO) {
            f.reason = is_pty_ ? "the line was hung up: the other end of the pseudo-terminal closed"
                               : "the line was hung up: the port went away (a USB adapter unplugged?)";
            // A pty's hang-up reads as EIO or as the end of the file alike.
            if (error && !is_pty_) f.reason += std::string(" (") + std::strerror(error) + ")";
        } else {
            f.reason = std::string("the line failed: ") + std::strerror(error);
        }
        RecordPortFailure(std::move(f));
        return -1;
    }

    static tcflag_t CbaudFor(std::uint32_t rate) {
        for (const BaudCode& b : kBaudCodes) {
            if (b.rate == rate) return b.code;
        }
        return kBaudOther;
    }

    bool SetModemLine(int bit, bool on) {
        if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return true;
        // A pseudo-terminal carries data only: it has no DTR or RTS to drive,
        // and its driver refuses the modem ioctls. That is the nature of the
        // device, not a fault; a real port that refuses them is one.
        return is_pty_ && (errno == ENOTTY || errno == EINVAL);
    }

    // Waits until the bytes written have left the transmitter, as a serial
    // driver completes a write. At the deadline, drops what is still queued
    // (so a timed-out write does not go on sending) and returns its count.
    std::size_t Drain(std::size_t written, Micros deadline) {
        for (;;) {
            int queued = 0;
            if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) return 0;
            Micros left = deadline - clock().Now();
            if (left <= 0) {
                ::tcflush(fd_, TCOFLUSH);
                return std::min<std::size_t>(static_cast<std::size_t>(queued), written);
            }
            Micros need = rate_ ? static_cast<Micros>(queued) * kBitsPerFrame * 1000000 / rate_ : kMinDrainPoll;
            SleepReal(std::clamp(need, kMinDrainPoll, left));
        }
    }

    int fd_;
    std::string path_;
    bool is_pty_;
    FoundState found_;
    bool line_set_ = false;  // SetLine has changed the termios
    std::uint32_t rate_ = 0;
};

// The Win32 error CreateFileA gives for each kind of open failure.
std::uint32_t Win32Error(PortFailureKind kind) {
    switch (kind) {
        case PortFailureKind::kNoSuchDevice:
        case PortFailureKind::kNotASerialDevice: return ERROR_FILE_NOT_FOUND;
        case PortFailureKind::kPermissionDenied:
        case PortFailureKind::kBusy: return ERROR_ACCESS_DENIED;
        default: return ERROR_GEN_FAILURE;
    }
}

std::unique_ptr<SerialDevice> Fail(std::uint32_t* error, PortFailure failure) {
    if (error) *error = Win32Error(failure.kind);
    RecordPortFailure(std::move(failure));
    return nullptr;
}

// What a path that opened but is no tty is instead.
PortFailure NotATty(const std::string& path) {
    PortFailure f = TtyOpenFailure(path, ENOTTY);
    struct stat st {};
    const char* what = "no terminal device";
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode)) what = "a regular file";
        if (S_ISCHR(st.st_mode)) what = "a character device that is no tty";
        if (S_ISFIFO(st.st_mode)) what = "a pipe";
        if (S_ISSOCK(st.st_mode)) what = "a socket";
    }
    f.reason = std::string("not a serial device: ") + what;
    return f;
}

// Low-latency mode makes the driver hand received bytes on at once instead of
// batching them. Drivers that do not know the flag (ptys, many USB adapters)
// refuse it; that costs speed, not correctness, so failures are ignored.
// Notes the flags as found when it changed them.
void RequestLowLatency(int fd, FoundState* found) {
    serial_struct ss{};
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY)) return;
    const serial_struct before = ss;
    ss.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &ss) == 0) found->serial = before;
}

// USB-serial adapters hold received bytes for up to their latency timer
// (16 ms by default) before sending them to the host. A stop-and-wait protocol
// pays that on every turnaround, so ask for 1 ms where the adapter has the
// timer and we may write it; anywhere else nothing changes and nothing fails.
// Notes the timer as found when it changed it.
void ShortenUsbLatencyTimer(const std::string& path, FoundState* found) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return;
    std::string name = real;
    std::free(real);
    name = name.substr(name.rfind('/') + 1);
    const std::string timer = kUsbSerialSysfs + name + "/latency_timer";
    std::string before;
    if (int fd = ::open(timer.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buf[16];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n > 0) before.assign(buf, static_cast<std::size_t>(n));
    }
    while (!before.empty() && (before.back() == '\n' || before.back() == ' ')) before.pop_back();
    if (before.empty() || before == kShortLatencyMs) return;
    if (WriteSysfs(timer, kShortLatencyMs)) {
        found->latency_timer_file = timer;
        found->latency_ms = before;
    }
}

}  // namespace

std::unique_ptr<SerialDevice> OpenTtyDevice(const std::string& path, std::uint32_t* error) {
    // Non-blocking: the open must not wait for carrier, and every later wait
    // is a poll with a deadline.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(error, TtyOpenFailure(path, errno));
    if (!::isatty(fd)) {
        ::close(fd);
        return Fail(error, NotATty(path));
    }
    // Exclusive use. The flock holds against every other open, in this
    // process too, root included; TIOCEXCL also keeps programs that take no
    // lock from opening the tty at all (root bypasses it, hence both).
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return Fail(error, TtyOpenFailure(path, EWOULDBLOCK));
    }
    ::ioctl(fd, TIOCEXCL);
    // Neither keeps out a program that had the port open before us and takes
    // no lock (a terminal program, a modem manager probing a new adapter):
    // its bytes would go out on the same line. Look for it.
    if (std::vector<PortHolder> holders = FindPortHolders(path); !holders.empty()) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        PortFailure f = TtyOpenFailure(path, EBUSY);
        f.reason = "in use by another program (it has the port open)";
        f.holders = std::move(holders);
        f.hint = "close it first; a second program on the line would mix its bytes with the update";
        return Fail(error, std::move(f));
    }

    struct stat st {};
    const bool is_pty = ::fstat(fd, &st) == 0 && IsPtySlave(st);
    FoundState found;
    if (KernelTermios2 t{}; ::ioctl(fd, kTcGets2, &t) == 0) found.termios = t;
    RequestLowLatency(fd, &found);
    ShortenUsbLatencyTimer(path, &found);
    return std::make_unique<TtyDevice>(fd, path, is_pty, std::move(found));
}

bool IsPseudoTerminal(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && IsPtySlave(st);
}

}  // namespace platform
