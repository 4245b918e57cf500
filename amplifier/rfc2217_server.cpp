/*
 * Serves the amplifier as an RFC 2217 device over TCP, optionally wrapped in TLS, to one client at
 * a time. Run loops on the real clock: it advances the amplifier, moves the amplifier's output
 * into the session's buffer and flushes it, then polls the wake descriptor, the listener, the
 * session and any TLS handshake in progress. Bytes from the client pass through the telnet
 * Decoder, whose Handler callbacks on Session turn data into HostSend and COM-PORT subnegotiations
 * into line settings, break, DTR, RTS and purges. Without a session the amplifier's output is
 * taken and discarded. Listen must succeed before Run, and ServeTls must be called before Run for
 * TLS.
 */
#include "amplifier/rfc2217_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/serial/rfc2217_device.h"
#include "platform/serial/tcp_stream.h"
#include "platform/serial/tls_stream.h"

namespace amplifier {

namespace {

using namespace platform::telnet;

// The rates SET-BAUDRATE accepts; any other keeps the rate in force, which the reply then carries.
constexpr std::uint32_t kServedRates[] = {300,   600,   1200,  2400,  4800,   9600,   14400,
                                          19200, 28800, 38400, 57600, 115200, 230400};
// The text sent back to a signature request.
constexpr char kSignatureText[] = "ampflash-sim";
// Inbound flow control values of SET-CONTROL: ask, none (the only one we have).
constexpr std::uint8_t kControlInboundAsk = 13;
constexpr std::uint8_t kControlInboundNone = 14;
// Control answers every value from kControlInboundAsk up to this one with kControlInboundNone.
constexpr std::uint8_t kControlInboundLast = 16;

// The chunk size for reads from the client and takes from the amplifier.
constexpr std::size_t kRecvChunk = 4096;
// A client that stops reading loses its connection beyond this much output.
constexpr std::size_t kMaxPendingOutput = 1 << 20;
// Bytes queued for the line beyond this are left in the socket (TCP flow control).
constexpr std::size_t kMaxLineBacklog = 16 * 1024;
// Reads at most this many chunks to see whether a client has closed.
constexpr int kGoneChecks = 64;
// The longest the loop sleeps with nothing due.
constexpr Micros kMaxWait = 1'000'000;

Micros Now() { return platform::clock().Now(); }

bool Served(std::uint32_t rate) {
    return std::find(std::begin(kServedRates), std::end(kServedRates), rate) != std::end(kServedRates);
}

}  // namespace

// One client connection: its stream, the telnet decoder's state, the encoded output not yet
// written, and the line settings as this client set them.
struct Rfc2217Server::Session final : platform::telnet::Decoder::Handler {
    Amplifier& amp;
    std::unique_ptr<platform::ByteStream> stream;
    Decoder decoder;
    std::vector<std::uint8_t> out;
    platform::LineSettings line;
    // The amplifier's drop count when the session began; a change means the line dropped since,
    // which makes Run close the client and the destructor leave break, DTR and RTS alone.
    std::uint64_t drops;
    // Whether the client has agreed to COM-PORT (WILL).
    bool comport = false;
    // BINARY for what we send (us) and what the client sends (him).
    bool us_binary = false;
    bool him_binary = false;
    // The states last set, kept to answer the ask values in Control.
    bool brk = false;
    bool dtr = true;
    bool rts = true;
    // Set by FLOWCONTROL-SUSPEND: TakeOutput then leaves the amplifier's output where it is.
    bool suspended = false;

    Session(Amplifier& a, std::unique_ptr<platform::ByteStream> s)
        : amp(a), stream(std::move(s)), drops(a.drop_count()) {
        // A new connection finds the port at its defaults, with nothing
        // received, and DTR and RTS raised.
        const Micros t = Now();
        amp.SetHostLine(t, line);
        amp.PurgeHostRx(t);
        amp.SetDtr(t, true);
        amp.SetRts(t, true);
        // Speak first, as device servers do: the options we offer. A client
        // that meant to speak TLS learns from this that we do not.
        AppendOption(&out, kWill, kOptionBinary);
        AppendOption(&out, kDo, kOptionBinary);
        AppendOption(&out, kDo, kOptionComPort);
        // Both are set as if already agreed, so the client's WILL/DO BINARY answers match and
        // OnOption sends nothing back, ending the round.
        us_binary = him_binary = true;
    }

    ~Session() override {
        const Micros t = Now();
        // Only when the line did not drop during the session.
        if (amp.drop_count() == drops) {
            if (brk) amp.SetBreak(t, false);
            amp.SetDtr(t, false);
            amp.SetRts(t, false);
        }
        // Whatever this client queued toward the amplifier and has not yet gone out is discarded,
        // so a later client does not have it sent.
        amp.PurgeHostTx(t);
    }

    // A server's reply carries the request's command code plus kServerOffset.
    void Reply(std::uint8_t command, const std::uint8_t* value, std::size_t n) {
        AppendComPort(&out, static_cast<std::uint8_t>(command + kServerOffset), value, n);
    }
    void Reply1(std::uint8_t command, std::uint8_t value) { Reply(command, &value, 1); }

    void OnData(const std::uint8_t* data, std::size_t n) override { amp.HostSend(Now(), data, n); }

    // COM-PORT is handled only as WILL/WONT from the client; for BINARY, DO/DONT concern our side
    // and WILL/WONT the client's. For any other option only a request to turn it on is refused;
    // turning it off gets no answer.
    void OnOption(std::uint8_t verb, std::uint8_t option) override {
        bool* mine = nullptr;  // the state this request changes, if we support the option
        if (option == kOptionComPort && (verb == kWill || verb == kWont)) mine = &comport;
        if (option == kOptionBinary) mine = (verb == kDo || verb == kDont) ? &us_binary : &him_binary;
        const bool wants_on = verb == kWill || verb == kDo;
        if (!mine) {
            if (wants_on) AppendOption(&out, verb == kWill ? kDont : kWont, option);
            return;
        }
        if (*mine == wants_on) return;  // already so: no answer, no loop
        *mine = wants_on;
        // Agrees to the change: WILL gets DO, WONT DONT, DO WILL, DONT WONT.
        const std::uint8_t answer = verb == kWill ? kDo : verb == kWont ? kDont : verb == kDo ? kWill : kWont;
        AppendOption(&out, answer, option);
    }

    void OnSubnegotiation(std::uint8_t option, const std::uint8_t* v, std::size_t n) override {
        // The first byte is the command, the rest its value; an empty subnegotiation is ignored.
        if (option != kOptionComPort || n < 1) return;
        Command(v[0], v + 1, n - 1);
    }

    void Command(std::uint8_t command, const std::uint8_t* v, std::size_t n) {
        const Micros t = Now();
        switch (command) {
            case kSignature:
                // Only the request form, with no text, is answered; a signature the client sends
                // is ignored.
                if (n == 0)
                    Reply(kSignature, reinterpret_cast<const std::uint8_t*>(kSignatureText), sizeof kSignatureText - 1);
                return;
            case kSetBaudRate: {
                if (n != 4) return;
                // Big-endian: bytes 00 00 25 80 give 9600. A rate of 0 asks without changing, and
                // the reply still carries the rate in force.
                const std::uint32_t rate = static_cast<std::uint32_t>(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3];
                if (rate != 0 && Served(rate)) {
                    line.baud_rate = rate;
                    amp.SetHostLine(t, line);
                }
                const std::uint8_t r[4] = {static_cast<std::uint8_t>(line.baud_rate >> 24),
                                           static_cast<std::uint8_t>(line.baud_rate >> 16),
                                           static_cast<std::uint8_t>(line.baud_rate >> 8),
                                           static_cast<std::uint8_t>(line.baud_rate)};
                Reply(kSetBaudRate, r, 4);
                return;
            }
            case kSetDataSize:
                if (n != 1) return;
                // Values outside 5 to 8, such as the 0 that asks, leave the size and get the
                // current one back.
                if (v[0] >= 5 && v[0] <= 8) {
                    line.data_bits = v[0];
                    amp.SetHostLine(t, line);
                }
                Reply1(kSetDataSize, line.data_bits);
                return;
            case kSetParity:
                if (n != 1) return;
                // The codes map onto platform::Parity by their offset from kParityNone;
                // out-of-range values, including the asking 0, leave it unchanged.
                if (v[0] >= kParityNone && v[0] <= kParitySpace) {
                    line.parity = static_cast<platform::Parity>(v[0] - kParityNone);
                    amp.SetHostLine(t, line);
                }
                Reply1(kSetParity, static_cast<std::uint8_t>(static_cast<int>(line.parity) + kParityNone));
                return;
            case kSetStopSize: {
                if (n != 1) return;
                // Any other value leaves the stop bits, though SetHostLine is still called and the
                // current code is replied.
                if (v[0] == kStopOne) line.stop_bits = platform::StopBits::kOne;
                if (v[0] == kStopTwo) line.stop_bits = platform::StopBits::kTwo;
                if (v[0] == kStopOneAndHalf) line.stop_bits = platform::StopBits::kOneAndHalf;
                amp.SetHostLine(t, line);
                const std::uint8_t code = line.stop_bits == platform::StopBits::kOne   ? kStopOne
                                          : line.stop_bits == platform::StopBits::kTwo ? kStopTwo
                                                                                       : kStopOneAndHalf;
                Reply1(kSetStopSize, code);
                return;
            }
            case kSetControl:
                if (n == 1) Control(v[0], t);
                return;
            // Suspend and resume get no reply.
            case kFlowControlSuspend: suspended = true; return;
            case kFlowControlResume: suspended = false; return;
            case kSetLineStateMask:
            case kSetModemStateMask:
                // The masks are echoed and not kept: no line or modem state notifications are
                // sent.
                if (n == 1) Reply1(command, v[0]);
                return;
            case kPurgeData:
                // Out-of-range values get no reply. kPurgeRx purges only toward the host, kPurgeTx
                // only toward the amplifier, kPurgeBoth both.
                if (n != 1 || v[0] < kPurgeRx || v[0] > kPurgeBoth) return;
                if (v[0] != kPurgeTx) amp.PurgeHostRx(t);
                if (v[0] != kPurgeRx) amp.PurgeHostTx(t);
                Reply1(kPurgeData, v[0]);
                return;
            default: return;  // notifications and unknown commands carry nothing for us
        }
    }

    void Control(std::uint8_t value, Micros t) {
        switch (value) {
            case kControlNoFlow:
            case kControlXonXoff:
            // Every flow-control setting is answered as none.
            case kControlHardware: Reply1(kSetControl, kControlNoFlow); return;  // the line has no flow control
            case kControlBreakAsk: Reply1(kSetControl, brk ? kControlBreakOn : kControlBreakOff); return;
            case kControlBreakOn:
            case kControlBreakOff:
                // Break, DTR and RTS changes go to the amplifier and are echoed as the new state.
                brk = value == kControlBreakOn;
                amp.SetBreak(t, brk);
                Reply1(kSetControl, value);
                return;
            case kControlDtrAsk: Reply1(kSetControl, dtr ? kControlDtrOn : kControlDtrOff); return;
            case kControlDtrOn:
            case kControlDtrOff:
                dtr = value == kControlDtrOn;
                amp.SetDtr(t, dtr);
                Reply1(kSetControl, value);
                return;
            case kControlRtsAsk: Reply1(kSetControl, rts ? kControlRtsOn : kControlRtsOff); return;
            case kControlRtsOn:
            case kControlRtsOff:
                rts = value == kControlRtsOn;
                amp.SetRts(t, rts);
                Reply1(kSetControl, value);
                return;
            default:
                // Other values get no reply.
                if (value >= kControlInboundAsk && value <= kControlInboundLast) Reply1(kSetControl, kControlInboundNone);
                return;
        }
    }

    // Moves what the amplifier has sent by now into the output, 0xFF doubled.
    void TakeOutput() {
        if (suspended) return;
        std::uint8_t buf[kRecvChunk];
        while (std::size_t got = amp.TakeHostBytes(buf, sizeof buf)) AppendData(&out, buf, got);
    }

    // Sends what the socket takes now. False when the client is gone.
    bool Flush() {
        std::size_t sent = 0;
        // A Write of 0 means the socket takes no more now: the rest waits for the next pass.
        while (sent < out.size()) {
            const long r = stream->Write(out.data() + sent, out.size() - sent);
            if (r < 0) return false;
            if (r == 0) break;
            sent += static_cast<std::size_t>(r);
        }
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(sent));
        // False also when the client lags beyond kMaxPendingOutput, so Run drops it.
        return out.size() <= kMaxPendingOutput;
    }

    // True when the client has closed: reads what it still sent, up to its end.
    bool Gone() {
        std::uint8_t buf[kRecvChunk];
        // Reads that return data go through the decoder, so what the client sent before closing
        // still reaches the amplifier. A read of 0 means nothing to read yet (still there), a
        // negative one that it has gone; after kGoneChecks full chunks it counts as still there.
        for (int i = 0; i < kGoneChecks; ++i) {
            const long r = stream->Read(buf, sizeof buf);
            if (r > 0) {
                decoder.Feed(buf, static_cast<std::size_t>(r), *this);
                continue;
            }
            return r < 0;
        }
        return false;
    }

    // Takes what the client sent. False when it has gone.
    bool Receive() {
        std::uint8_t buf[kRecvChunk];
        // A read of 0 is no data yet; only a negative result means the client has gone.
        const long r = stream->Read(buf, sizeof buf);
        if (r > 0) decoder.Feed(buf, static_cast<std::size_t>(r), *this);
        return r >= 0;
    }
};

Rfc2217Server::Rfc2217Server(Amplifier& amp) : amp_(amp) {}

bool Rfc2217Server::ServeTls(const std::string& cert_file, const std::string& key_file,
                             const std::string& client_ca_file, std::string* error) {
    // tls_ changes only when loading succeeds; otherwise the server stays as it was.
    auto tls = std::make_unique<platform::TlsServer>();
    if (!tls->Load(cert_file, key_file, client_ca_file, error)) return false;
    tls_ = std::move(tls);
    return true;
}

Rfc2217Server::~Rfc2217Server() {
    if (listen_fd_ >= 0) close(listen_fd_);
}

bool Rfc2217Server::Listen(const std::string& host, std::uint16_t port, std::string* error) {
    sockaddr_in addr{};
    // IPv4 only.
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        *error = "not an IPv4 address: " + host;
        return false;
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    // SO_REUSEADDR lets the port be bound again while old connections linger; at most 4 pending
    // connections are queued.
    if (listen_fd_ < 0 || setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 4) != 0) {
        *error = std::string("cannot listen on ") + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof addr;
    // Read back so that asking for port 0 leaves the kernel's chosen port in port_.
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    return true;
}

void Rfc2217Server::Run(int wake_fd) {
    std::unique_ptr<Session> s;
    // A TLS client in its handshake: it becomes the session (and reaches the
    // amplifier) only once the handshake is done.
    std::unique_ptr<platform::TlsAccepted> greeting;
    Micros greeting_deadline = 0;
    for (;;) {
        amp_.AdvanceTo(Now());
        if (s) {
            s->TakeOutput();
            // False when the client has gone or lags too far behind.
            if (!s->Flush()) s.reset();
            // The line drops: so does the client, once it has what came before.
            if (s && amp_.drop_count() != s->drops) s.reset();
        } else {
            std::uint8_t scratch[kRecvChunk];
            // With no client the output is taken and dropped, so it does not pile up for the next
            // one.
            while (amp_.TakeHostBytes(scratch, sizeof scratch)) {
            }
        }
        // A handshake that outlasts kTlsHandshakeTimeout is dropped.
        if (greeting && Now() >= greeting_deadline) greeting.reset();

        // The wait is at most kMaxWait and split into seconds and nanoseconds: 250,000 µs gives
        // {0, 250,000,000}.
        Micros wait = std::clamp<Micros>(amp_.NextEventTime() - Now(), 0, kMaxWait);
        if (greeting) wait = std::min(wait, std::max<Micros>(0, greeting_deadline - Now()));
        // Data already decoded inside the stream (TLS) is not visible to poll, so the loop must
        // not sleep.
        if (s && s->stream->Buffered()) wait = 0;
        timespec ts{static_cast<time_t>(wait / 1'000'000), static_cast<long>((wait % 1'000'000) * 1000)};
        pollfd fds[4] = {{wake_fd, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        if (s) {
            fds[2].fd = s->stream->fd();
            // While the amplifier's backlog is at its limit the client is not read, and its bytes
            // stay in the socket.
            if (amp_.HostBacklog() < kMaxLineBacklog) fds[2].events |= s->stream->ReadEvents();
            // Write readiness is asked for only while output is pending.
            if (!s->out.empty()) fds[2].events |= s->stream->WriteEvents();
        }
        if (greeting) {
            fds[3].fd = greeting->fd();
            fds[3].events = greeting->ReadEvents();
        }
        // If the session is replaced during this pass, fds[2] belongs to the old one; the check at
        // the end skips the new session until it has been polled itself.
        const Session* polled = s.get();
        if (ppoll(fds, 4, &ts, nullptr) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        // The handshake first: a client that gave up on it has left before
        // the next one connects.
        if (greeting && (fds[3].revents || (fds[1].revents & POLLIN))) {
            // Negative: the handshake failed; 0: not done yet; positive: done, and the amplifier
            // is advanced so the session's settings take effect now.
            const int r = greeting->Handshake();
            if (r < 0) greeting.reset();
            if (r > 0) {
                amp_.AdvanceTo(Now());
                s = std::make_unique<Session>(amp_, std::move(greeting));
            }
        }
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // A client that closes and connects again at once (the tool
            // reopens its port between steps) has left already: its close
            // arrived before the new connection.
            if (fd >= 0 && s && s->Gone()) s.reset();
            if (fd >= 0 && (s || greeting)) {
                close(fd);  // busy: one client at a time
            } else if (fd >= 0) {
                const int one = 1;
                // Small telnet answers and single bytes go out at once, without Nagle's delay.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                if (tls_) {
                    greeting = tls_->Accept(platform::AdoptTcp(fd));
                    greeting_deadline = Now() + platform::kTlsHandshakeTimeout;
                } else {
                    amp_.AdvanceTo(Now());
                    s = std::make_unique<Session>(amp_, platform::AdoptTcp(fd));
                }
            }
        }
        // Buffered data is read even when poll reported nothing for the socket.
        if (s && s.get() == polled && ((fds[2].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) || s->stream->Buffered())) {
            if (!s->Receive()) s.reset();
        }
    }
}

}  // namespace amplifier
