// A serial port on a device server, reached over TCP with RFC 2217
// (telnet COM-PORT-OPTION).
//
// Every line setting is sent as a COM-PORT-OPTION command and counts only
// once the server has confirmed it: GetLine reports the values the server
// answered with. Data goes both ways with 0xFF doubled. A write returns once
// the bytes would have left the server's port at the line rate, as a local
// driver's write does.
#include "platform/serial/rfc2217_device.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>

#include "platform/win32/windows.h"

namespace platform {

// ---- Telnet stream helpers ----
namespace telnet {

void Decoder::Reset() {
    state_ = State::kData;
    sb_.clear();
    sb_overflow_ = false;
}

void Decoder::Feed(const std::uint8_t* p, std::size_t n, Handler& h) {
    std::size_t run = 0;  // start of the current run of plain data
    auto flush = [&](std::size_t end) {
        if (end > run) h.OnData(p + run, end - run);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = p[i];
        switch (state_) {
            case State::kData:
                if (b == kIac) {
                    flush(i);
                    state_ = State::kIac;
                }
                continue;
            case State::kIac:
                if (b == kIac) {
                    h.OnData(&kIac, 1);
                    state_ = State::kData;
                } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
                    verb_ = b;
                    state_ = State::kVerb;
                } else if (b == kSb) {
                    state_ = State::kSbOption;
                } else {
                    state_ = State::kData;  // NOP, GA and the like carry nothing for us
                }
                break;
            case State::kVerb:
                h.OnOption(verb_, b);
                state_ = State::kData;
                break;
            case State::kSbOption:
                sb_option_ = b;
                sb_.clear();
                sb_overflow_ = false;
                state_ = State::kSb;
                break;
            case State::kSb:
                if (b == kIac)
                    state_ = State::kSbIac;
                else if (sb_.size() < kMaxSubnegotiation)
                    sb_.push_back(b);
                else
                    sb_overflow_ = true;
                break;
            case State::kSbIac:
                if (b == kIac) {
                    if (sb_.size() < kMaxSubnegotiation)
                        sb_.push_back(kIac);
                    else
                        sb_overflow_ = true;
                    state_ = State::kSb;
                } else if (b == kSe) {
                    if (!sb_overflow_) h.OnSubnegotiation(sb_option_, sb_.data(), sb_.size());
                    state_ = State::kData;
                } else {
                    // IAC and anything but SE or IAC inside a sub-negotiation:
                    // the sender broke it off; take the byte as a new command.
                    state_ = State::kIac;
                    --i;
                }
                break;
        }
        run = i + 1;
    }
    if (state_ == State::kData) flush(n);
}

void AppendData(std::vector<std::uint8_t>* out, const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out->push_back(data[i]);
        if (data[i] == kIac) out->push_back(kIac);
    }
}

void AppendOption(std::vector<std::uint8_t>* out, std::uint8_t verb, std::uint8_t option) {
    out->insert(out->end(), {kIac, verb, option});
}

void AppendComPort(std::vector<std::uint8_t>* out, std::uint8_t command, const std::uint8_t* value, std::size_t n) {
    out->insert(out->end(), {kIac, kSb, kOptionComPort});
    AppendData(out, &command, 1);
    AppendData(out, value, n);
    out->insert(out->end(), {kIac, kSe});
}

}  // namespace telnet

namespace {

using namespace telnet;

// Time-outs on the program clock.
constexpr Micros kConnectTimeout = 5'000'000;    // TCP connection to the server
constexpr Micros kNegotiateTimeout = 3'000'000;  // the server's DO COM-PORT-OPTION and its first answers
constexpr Micros kReplyTimeout = 2'000'000;      // the answer to one group of commands
constexpr Micros kBusyRetryTime = 1'000'000;     // a server that closes at once: ask again this long
constexpr Micros kBusyRetryPause = 50'000;       // between two such attempts
constexpr std::size_t kRecvChunk = 4096;
constexpr int kBitsPerByte = 10;  // start, 8 data bits, stop
constexpr int kCommandCount = kPurgeData + 1;

Micros Now() { return clock().Now(); }

// Waits on `fd` until it is ready for `events` or the program clock reaches
// `deadline`. On the virtual clock a wait that runs out moves the clock to the
// deadline, so that loops bounded by it end. Returns poll's result.
int WaitFd(int fd, short events, Micros deadline) {
    pollfd p{fd, events, 0};
    const Micros left = std::max<Micros>(0, deadline - Now());
    timespec ts{static_cast<time_t>(left / 1'000'000), static_cast<long>((left % 1'000'000) * 1000)};
    const int r = ppoll(&p, 1, &ts, nullptr);
    if (r == 0)
        if (auto* v = dynamic_cast<VirtualClock*>(&clock())) v->AdvanceTo(deadline);
    return r;
}

bool ParseTarget(std::string t, std::string* host, std::string* port) {
    if (t.rfind("//", 0) == 0) t.erase(0, 2);
    if (!t.empty() && t.back() == '/') t.pop_back();
    std::size_t colon;
    if (!t.empty() && t[0] == '[') {
        const std::size_t close = t.find(']');
        if (close == std::string::npos || close + 1 >= t.size() || t[close + 1] != ':') return false;
        *host = t.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = t.rfind(':');
        if (colon == std::string::npos) return false;
        *host = t.substr(0, colon);
    }
    *port = t.substr(colon + 1);
    if (host->empty() || port->empty() || port->size() > 5) return false;
    if (!std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const long p = std::stol(*port);
    return p >= 1 && p <= 65535;
}

int Connect(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
    const Micros deadline = Now() + kConnectTimeout;
    int fd = -1;
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        int err = 0;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS && WaitFd(fd, POLLOUT, deadline) > 0) {
                socklen_t len = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            } else if (err == EINPROGRESS) {
                err = ETIMEDOUT;
            }
        }
        if (err != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd >= 0) {
        // Stop and wait: every small segment must leave at once.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

std::uint8_t ParityCode(Parity p) {
    switch (p) {
        case Parity::kNone: return kParityNone;
        case Parity::kOdd: return kParityOdd;
        case Parity::kEven: return kParityEven;
        case Parity::kMark: return kParityMark;
        case Parity::kSpace: return kParitySpace;
    }
    return kParityNone;
}

std::uint8_t StopCode(StopBits s) {
    switch (s) {
        case StopBits::kOne: return kStopOne;
        case StopBits::kTwo: return kStopTwo;
        case StopBits::kOneAndHalf: return kStopOneAndHalf;
    }
    return kStopOne;
}

class Rfc2217Device final : public SerialDevice, private Decoder::Handler {
public:
    explicit Rfc2217Device(int fd) : fd_(fd) {}
    ~Rfc2217Device() override { close(fd_); }

    // Agrees on the COM-PORT-OPTION and binary data, then asks for the
    // settings in force. On failure, *error says why.
    bool Negotiate(std::uint32_t* error) {
        std::vector<std::uint8_t> out;
        AppendOption(&out, kWill, kOptionComPort);
        AppendOption(&out, kWill, kOptionBinary);
        AppendOption(&out, kDo, kOptionBinary);
        const Micros deadline = Now() + kNegotiateTimeout;
        if (!SendRaw(out, deadline)) return Refuse(error, ERROR_ACCESS_DENIED);
        while (!comport_agreed_) {
            if (comport_refused_) return Refuse(error, ERROR_GEN_FAILURE);
            // A server that closes at once is serving someone else.
            if (dead_) return Refuse(error, ERROR_ACCESS_DENIED);
            if (Now() >= deadline) return Refuse(error, ERROR_GEN_FAILURE);
            Pump(deadline);
        }
        const std::uint8_t ask[4] = {0, 0, 0, 0};
        const auto since = Snapshot();
        out.clear();
        AppendComPort(&out, kSetBaudRate, ask, 4);
        AppendComPort(&out, kSetDataSize, ask, 1);
        AppendComPort(&out, kSetParity, ask, 1);
        AppendComPort(&out, kSetStopSize, ask, 1);
        if (!SendRaw(out, deadline)) return Refuse(error, ERROR_ACCESS_DENIED);
        bool ok = true;
        for (std::uint8_t c : {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize})
            ok = WaitReply(c, since[c], deadline) && ok;
        if (!ok) return Refuse(error, dead_ ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
        return true;
    }

    bool SetLine(const LineSettings& s) override {
        if (dead_) return false;
        std::vector<std::uint8_t> out;
        const std::uint8_t rate[4] = {static_cast<std::uint8_t>(s.baud_rate >> 24),
                                      static_cast<std::uint8_t>(s.baud_rate >> 16),
                                      static_cast<std::uint8_t>(s.baud_rate >> 8),
                                      static_cast<std::uint8_t>(s.baud_rate)};
        const std::uint8_t size = s.data_bits;
        const std::uint8_t parity = ParityCode(s.parity);
        const std::uint8_t stop = StopCode(s.stop_bits);
        const std::uint8_t flow = s.rts_cts ? kControlHardware : s.xon_xoff ? kControlXonXoff : kControlNoFlow;
        AppendComPort(&out, kSetBaudRate, rate, 4);
        AppendComPort(&out, kSetDataSize, &size, 1);
        AppendComPort(&out, kSetParity, &parity, 1);
        AppendComPort(&out, kSetStopSize, &stop, 1);
        AppendComPort(&out, kSetControl, &flow, 1);
        const auto since = Snapshot();
        const Micros deadline = Now() + kReplyTimeout;
        if (!SendRaw(out, deadline)) return false;
        bool ok = true;
        for (std::uint8_t c : {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize, kSetControl})
            ok = WaitReply(c, since[c], deadline) && ok;
        return ok && line_ == s;
    }

    bool GetLine(LineSettings* s) override {
        *s = line_;
        return true;
    }

    bool SetDtr(bool on) override { return Control(on ? kControlDtrOn : kControlDtrOff); }
    bool SetRts(bool on) override { return Control(on ? kControlRtsOn : kControlRtsOff); }
    bool SetBreak(bool on) override { return Control(on ? kControlBreakOn : kControlBreakOff); }

    // The server empties its buffers and answers; what reached us before its
    // answer is dropped when the answer is decoded (see OnSubnegotiation).
    bool Purge(bool rx, bool tx) override {
        if (!rx && !tx) return true;
        const std::uint8_t what = rx && tx ? kPurgeBoth : rx ? kPurgeRx : kPurgeTx;
        bool ok = Command(kPurgeData, what) && reply_[kPurgeData].value == std::vector<std::uint8_t>{what};
        if (rx && !ok) rx_.clear();
        return ok;
    }

    int ReadSome(std::uint8_t* buf, std::size_t n, Micros deadline) override {
        if (n == 0) return 0;
        for (;;) {
            if (!rx_.empty()) {
                const std::size_t got = std::min(n, rx_.size());
                std::copy_n(rx_.begin(), got, buf);
                rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(got));
                return static_cast<int>(got);
            }
            if (dead_) return -1;
            if (Now() >= deadline) {
                Pump(deadline);  // whatever has already arrived still counts
                if (rx_.empty()) return dead_ ? -1 : 0;
                continue;
            }
            Pump(deadline);
        }
    }

    int WriteSome(const std::uint8_t* buf, std::size_t n, Micros deadline) override {
        if (dead_) return -1;
        if (n == 0) return 0;
        std::vector<std::uint8_t> out;
        AppendData(&out, buf, n);
        if (!SendRaw(out, deadline)) return dead_ ? -1 : 0;
        // Return when the bytes would have left the server's port.
        if (line_.baud_rate > 0) {
            const Micros now = Now();
            const std::uint64_t bits = static_cast<std::uint64_t>(n) * kBitsPerByte * 1'000'000ull;
            tx_free_ = std::max(tx_free_, now) + static_cast<Micros>((bits + line_.baud_rate - 1) / line_.baud_rate);
            const Micros until = std::min(tx_free_, deadline);
            while (!dead_ && Now() < until) Pump(until);
        }
        return dead_ ? -1 : static_cast<int>(n);
    }

private:
    struct Reply {
        std::uint64_t count = 0;
        std::vector<std::uint8_t> value;
    };

    bool Refuse(std::uint32_t* error, std::uint32_t code) {
        if (error) *error = code;
        return false;
    }

    std::array<std::uint64_t, kCommandCount> Snapshot() const {
        std::array<std::uint64_t, kCommandCount> s{};
        for (int i = 0; i < kCommandCount; ++i) s[i] = reply_[i].count;
        return s;
    }

    // Sends one single-byte command and waits for its answer.
    bool Command(std::uint8_t command, std::uint8_t value) {
        if (dead_) return false;
        std::vector<std::uint8_t> out;
        AppendComPort(&out, command, &value, 1);
        const std::uint64_t since = reply_[command].count;
        const Micros deadline = Now() + kReplyTimeout;
        return SendRaw(out, deadline) && WaitReply(command, since, deadline);
    }

    bool Control(std::uint8_t value) {
        return Command(kSetControl, value) && reply_[kSetControl].value == std::vector<std::uint8_t>{value};
    }

    bool WaitReply(std::uint8_t command, std::uint64_t since, Micros deadline) {
        while (reply_[command].count == since) {
            if (dead_ || Now() >= deadline) return false;
            Pump(deadline);
        }
        return true;
    }

    // Sends all of `bytes`, waiting for room until `deadline`.
    bool SendRaw(const std::vector<std::uint8_t>& bytes, Micros deadline) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t r = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                sent += static_cast<std::size_t>(r);
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (Now() >= deadline) return false;
                WaitFd(fd_, POLLOUT, deadline);
                continue;
            }
            dead_ = true;
            return false;
        }
        return true;
    }

    // Takes what the server has sent, waiting for it until `deadline`.
    void Pump(Micros deadline) {
        if (dead_) return;
        if (WaitFd(fd_, POLLIN, deadline) <= 0) return;
        std::uint8_t buf[kRecvChunk];
        const ssize_t r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            dead_ = true;
            return;
        }
        if (r > 0) decoder_.Feed(buf, static_cast<std::size_t>(r), *this);
    }

    void OnData(const std::uint8_t* data, std::size_t n) override { rx_.insert(rx_.end(), data, data + n); }

    void OnOption(std::uint8_t verb, std::uint8_t option) override {
        if (option == kOptionComPort) {
            if (verb == kDo) comport_agreed_ = true;
            if (verb == kDont) comport_refused_ = true;
            return;
        }
        if (option == kOptionBinary) return;  // asked for both ways already
        // Anything else we neither do nor want; answer each option once.
        if ((verb == kDo || verb == kWill) && refused_.size() < 256 &&
            std::find(refused_.begin(), refused_.end(), option) == refused_.end()) {
            refused_.push_back(option);
            std::vector<std::uint8_t> out;
            AppendOption(&out, verb == kDo ? kWont : kDont, option);
            SendRaw(out, Now() + kReplyTimeout);
        }
    }

    void OnSubnegotiation(std::uint8_t option, const std::uint8_t* v, std::size_t n) override {
        if (option != kOptionComPort || n < 1 || v[0] < kServerOffset) return;
        const int command = v[0] - kServerOffset;
        if (command >= kCommandCount) return;
        const std::vector<std::uint8_t> value(v + 1, v + n);
        switch (command) {
            case kSetBaudRate:
                if (value.size() == 4)
                    line_.baud_rate = static_cast<std::uint32_t>(value[0]) << 24 | value[1] << 16 | value[2] << 8 | value[3];
                break;
            case kSetDataSize:
                if (value.size() == 1) line_.data_bits = value[0];
                break;
            case kSetParity:
                if (value.size() == 1 && value[0] >= kParityNone && value[0] <= kParitySpace)
                    line_.parity = static_cast<Parity>(value[0] - kParityNone);
                break;
            case kSetStopSize:
                if (value.size() == 1 && value[0] == kStopOne) line_.stop_bits = StopBits::kOne;
                if (value.size() == 1 && value[0] == kStopTwo) line_.stop_bits = StopBits::kTwo;
                if (value.size() == 1 && value[0] == kStopOneAndHalf) line_.stop_bits = StopBits::kOneAndHalf;
                break;
            case kSetControl:
                if (value.size() == 1 && value[0] >= kControlNoFlow && value[0] <= kControlHardware) {
                    line_.rts_cts = value[0] == kControlHardware;
                    line_.xon_xoff = value[0] == kControlXonXoff;
                }
                break;
            case kPurgeData:
                if (value.size() == 1 && (value[0] == kPurgeRx || value[0] == kPurgeBoth)) rx_.clear();
                break;
            default: break;  // notifications: nothing to keep
        }
        reply_[command].value = value;
        ++reply_[command].count;
    }

    int fd_;
    Decoder decoder_;
    std::deque<std::uint8_t> rx_;
    LineSettings line_;
    std::array<Reply, kCommandCount> reply_;
    std::vector<std::uint8_t> refused_;
    bool comport_agreed_ = false;
    bool comport_refused_ = false;
    bool dead_ = false;
    Micros tx_free_ = 0;
};

}  // namespace

std::unique_ptr<SerialDevice> OpenRfc2217Device(const std::string& target, std::uint32_t* error) {
    std::string host;
    std::string port;
    if (!ParseTarget(target, &host, &port)) {
        if (error) *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // A server that turns us away may still be busy with our own previous
    // connection (the port is reopened between steps); ask again for a while.
    const Micros give_up = Now() + kBusyRetryTime;
    for (;;) {
        const int fd = Connect(host, port);
        if (fd < 0) {
            if (error) *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        auto dev = std::make_unique<Rfc2217Device>(fd);
        std::uint32_t why = 0;
        if (dev->Negotiate(&why)) return dev;
        if (why != ERROR_ACCESS_DENIED || Now() >= give_up) {
            if (error) *error = why;
            return nullptr;
        }
        dev.reset();
        clock().SleepFor(kBusyRetryPause);
    }
}

}  // namespace platform
