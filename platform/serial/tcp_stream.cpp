// Plain TCP under a remote port.
#include "platform/serial/tcp_stream.h"

#include "platform/serial/socket_stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform {

// Waits with ppoll for `events` on fd until the absolute deadline; a deadline already past gives a
// zero wait, that is one check. Returns ppoll's result: above 0 ready, 0 timed out, below 0 an
// error.
int WaitFd(int fd, short events, Micros deadline) {
    pollfd p{fd, events, 0};
    const Micros left = std::max<Micros>(0, deadline - clock().Now());
    // The wait left is split for timespec: 1'500'000 µs gives 1 s and 500'000'000 ns.
    timespec ts{static_cast<time_t>(left / 1'000'000), static_cast<long>((left % 1'000'000) * 1000)};
    const int r = ppoll(&p, 1, &ts, nullptr);
    // On a time-out under a VirtualClock the program clock is moved to the deadline, so a caller
    // comparing Now() with that deadline sees it reached.
    if (r == 0)
        if (auto* v = dynamic_cast<VirtualClock*>(&clock())) v->AdvanceTo(deadline);
    return r;
}

namespace {

class TcpStream final : public SocketStream {
public:
    explicit TcpStream(int fd) : fd_(fd) {}
    ~TcpStream() override { close(fd_); }

    int fd() const override { return fd_; }

private:
    long Receive(std::uint8_t* buf, std::size_t n, int* error) override {
        // MSG_DONTWAIT keeps the call from waiting whatever the socket's mode, as SocketStream
        // expects of Receive.
        const ssize_t r = recv(fd_, buf, n, MSG_DONTWAIT);
        if (r < 0) *error = Settle(errno);
        return r;
    }

    long Send(const std::uint8_t* buf, std::size_t n, int* error) override {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t r = send(fd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) *error = Settle(errno);
        return r;
    }

    // kAgain for a call to repeat later, the errno for anything else.
    static int Settle(int error) {
        // EINTR counts as EAGAIN: the interrupted call is simply repeated later.
        return error == EAGAIN || error == EWOULDBLOCK || error == EINTR ? kAgain : error;
    }

    int fd_;
};

}  // namespace

std::unique_ptr<ByteStream> AdoptTcp(int fd) { return std::make_unique<TcpStream>(fd); }

std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, const std::string& port, const std::string& device,
                                       PortFailure* failure) {
    failure->device = device;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); gai != 0) {
        failure->kind = PortFailureKind::kNameNotResolved;
        failure->reason = std::string("cannot resolve ") + host + ": " + gai_strerror(gai);
        failure->hint = "check the host name, or give the server's IP address";
        return nullptr;
    }
    // One deadline for all the resolved addresses, so trying several never stretches the wait past
    // kTcpConnectTimeout.
    const Micros deadline = clock().Now() + kTcpConnectTimeout;
    int fd = -1;
    int err = 0;
    // Tries each address in turn until one connects; err keeps the last failure, for the message.
    for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = errno;
            continue;
        }
        err = 0;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            // A non-blocking connect answers EINPROGRESS; once the socket is writable, SO_ERROR
            // holds the outcome (0 when connected). WaitFd returning 0 or less counts as
            // ETIMEDOUT.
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
    if (fd < 0) {
        failure->error_number = err;
        failure->reason = std::strerror(err);
        DescribeConnectFailure(host, port, failure);
        return nullptr;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return AdoptTcp(fd);
}

}  // namespace platform
