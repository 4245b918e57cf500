// A connection that carries bytes both ways: the layer under the telnet and
// COM-PORT-OPTION codec of a remote port. Plain TCP is one (tcp_stream.h);
// TLS stacks on top of it as another (tls_stream.h). The RFC 2217 client and
// the simulated amplifier's server talk only to this interface.
#pragma once

// POLLIN and POLLOUT, and on Windows WSAPoll.
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace platform {

// How a stream ended, for the message of whoever notices.
struct StreamEnd {
    enum class How : std::uint8_t {
        kOpen,     // not ended
        kClosed,   // the peer closed the connection
        kError,    // the connection failed: error_number, or the TLS layer's words in reason
        kRefused,  // the TLS layer turned the peer away: reason and hint say why
    };
    How how = How::kOpen;
    int error_number = 0;
    std::string reason;
    std::string hint;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Neither call blocks. More than 0: the count moved; 0: nothing now (wait
    // on fd() for ReadEvents() or WriteEvents()); -1: the stream has ended,
    // End() says how.
    virtual long Read(std::uint8_t* buf, std::size_t n) = 0;
    virtual long Write(const std::uint8_t* buf, std::size_t n) = 0;

    // The socket. On Windows a SOCKET, which as a kernel handle fits in 32 bits.
    virtual int fd() const = 0;
    // What to wait for on fd() before the next Read or Write can move on: a
    // TLS layer may have to send before it can read, and the other way round.
    virtual short ReadEvents() const { return POLLIN; }
    virtual short WriteEvents() const { return POLLOUT; }
    // Bytes already taken off the socket that Read returns without a wait.
    virtual bool Buffered() const { return false; }
    virtual const StreamEnd& End() const = 0;
};

// Waits on `fd` until it is ready for `events` or the program clock reaches
// `deadline`. On the virtual clock a wait that runs out moves the clock to the
// deadline, so that loops bounded by it end. Returns poll's result.
int WaitFd(int fd, short events, Micros deadline);

}  // namespace platform
