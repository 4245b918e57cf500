// Plain TCP under a remote port, on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/serial/socket_stream.h"
#include "platform/serial/tcp_stream.h"
#include "platform/win32/native/error_text.h"

namespace platform {
namespace {

// Winsock is started once, for the life of the program.
bool WinsockStarted() {
    // A function-local static runs WSAStartup once, thread-safe under C++ rules; a failed start is
    // remembered too, so every later ConnectTcp refuses the same way.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Sockets travel as the int of ByteStream's fd(); this turns that int back into a SOCKET.
SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

// The errno the layers above tell a connection's end by.
int ErrnoOf(int wsa_error) {
    // Only the Winsock errors that tell how a connection ended or was refused get an errno; all
    // others become EIO. So DescribeConnectFailure sees ECONNREFUSED and ETIMEDOUT as on POSIX.
    switch (wsa_error) {
        case WSAECONNRESET: return ECONNRESET;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAENETUNREACH: return ENETUNREACH;
        case WSAEHOSTUNREACH: return EHOSTUNREACH;
        case WSAESHUTDOWN: return EPIPE;
        default: return EIO;
    }
}

class TcpStream final : public SocketStream {
public:
    explicit TcpStream(SOCKET s) : socket_(s) {}
    ~TcpStream() override { ::closesocket(socket_); }

    int fd() const override { return static_cast<int>(socket_); }

private:
    long Receive(std::uint8_t* buf, std::size_t n, int* error) override {
        // recv takes an int length, so a request above INT_MAX is cut to INT_MAX. The socket is
        // non-blocking (AdoptTcp and ConnectTcp set that), so the call does not wait.
        const int r = ::recv(socket_, reinterpret_cast<char*>(buf), static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
        if (r < 0) *error = Settle(::WSAGetLastError());
        return r;
    }

    long Send(const std::uint8_t* buf, std::size_t n, int* error) override {
        const int r =
            ::send(socket_, reinterpret_cast<const char*>(buf), static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
        if (r < 0) *error = Settle(::WSAGetLastError());
        return r;
    }

    // kAgain for a call to repeat later, the errno the layers above know
    // for anything else.
    static int Settle(int wsa_error) {
        // WSAEWOULDBLOCK is Winsock's EAGAIN, and an interrupted call is also just repeated.
        return wsa_error == WSAEWOULDBLOCK || wsa_error == WSAEINTR ? kAgain : ErrnoOf(wsa_error);
    }

    SOCKET socket_;
};

}  // namespace

int WaitFd(int fd, short events, Micros deadline) {
    WSAPOLLFD p{};
    p.fd = AsSocket(fd);
    p.events = events;
    const Micros left = std::max<Micros>(0, deadline - clock().Now());
    // WSAPoll takes whole milliseconds, so the rest is rounded up and the wait never ends before
    // the deadline: 1'500 µs waits 2 ms, and 0 left stays 0.
    const Micros ms = (left + kMicrosPerMilli - 1) / kMicrosPerMilli;
    // WSAPoll's timeout is an INT, so longer waits are clamped to INT_MAX ms.
    const int r = ::WSAPoll(&p, 1, static_cast<INT>(std::min<Micros>(ms, INT_MAX)));
    // As on POSIX, a time-out moves a VirtualClock to the deadline.
    if (r == 0)
        if (auto* v = dynamic_cast<VirtualClock*>(&clock())) v->AdvanceTo(deadline);
    return r;
}

std::unique_ptr<ByteStream> AdoptTcp(int fd) {
    // A socket from accept is made non-blocking here, because Receive and Send pass no flag that
    // keeps them from waiting.
    u_long non_blocking = 1;
    ::ioctlsocket(AsSocket(fd), FIONBIO, &non_blocking);
    return std::make_unique<TcpStream>(AsSocket(fd));
}

std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, const std::string& port, const std::string& device,
                                       PortFailure* failure) {
    failure->device = device;
    // getaddrinfo needs Winsock started, so this is checked first.
    if (!WinsockStarted()) {
        failure->kind = PortFailureKind::kOther;
        failure->reason = "Winsock did not start: " + win32::WindowsErrorText(::WSAGetLastError());
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); gai != 0) {
        failure->kind = PortFailureKind::kNameNotResolved;
        // On Windows getaddrinfo returns a Winsock error code, which WindowsErrorText turns into
        // words.
        failure->reason = "cannot resolve " + host + ": " + win32::WindowsErrorText(static_cast<std::uint32_t>(gai));
        failure->hint = "check the host name, or give the server's IP address";
        return nullptr;
    }
    // One deadline for every address tried, as in the POSIX ConnectTcp.
    const Micros deadline = clock().Now() + kTcpConnectTimeout;
    SOCKET s = INVALID_SOCKET;
    int err = 0;
    for (addrinfo* ai = list; ai && s == INVALID_SOCKET; ai = ai->ai_next) {
        // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket, as
        // SOCK_CLOEXEC does on POSIX.
        s = ::WSASocketW(ai->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            err = ::WSAGetLastError();
            continue;
        }
        u_long non_blocking = 1;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        err = 0;
        if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
            err = ::WSAGetLastError();
            // A non-blocking connect reports WSAEWOULDBLOCK where POSIX gives EINPROGRESS;
            // SO_ERROR then holds the outcome, and no event by the deadline counts as
            // WSAETIMEDOUT.
            if (err == WSAEWOULDBLOCK) {
                // A refused connection shows as an error event, not as writable.
                if (WaitFd(static_cast<int>(s), POLLOUT, deadline) > 0) {
                    int so_error = 0;
                    int len = sizeof so_error;
                    err = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) == 0
                              ? so_error
                              : ::WSAGetLastError();
                } else {
                    err = WSAETIMEDOUT;
                }
            }
        }
        if (err != 0) {
            ::closesocket(s);
            s = INVALID_SOCKET;
        }
    }
    ::freeaddrinfo(list);
    if (s == INVALID_SOCKET) {
        // err stays a Winsock code for the text, while error_number gets its errno match, so
        // DescribeConnectFailure can test for ECONNREFUSED and ETIMEDOUT.
        failure->error_number = ErrnoOf(err);
        failure->reason = win32::WindowsErrorText(static_cast<std::uint32_t>(err));
        DescribeConnectFailure(host, port, failure);
        return nullptr;
    }
    const BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // The stream is built directly, not through AdoptTcp: this socket was already made
    // non-blocking before connect.
    return std::make_unique<TcpStream>(s);
}

}  // namespace platform
