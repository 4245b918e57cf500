/*
 * Maps a socket's non-waiting Receive and Send onto Read and Write: a count, 0 to repeat later, or
 * -1 once the stream has ended, with the first end kept in end_.
 */
#include "platform/serial/socket_stream.h"

namespace platform {

long SocketStream::Read(std::uint8_t* buf, std::size_t n) {
    if (end_.how != StreamEnd::How::kOpen) return -1;
    int error = 0;
    const long r = Receive(buf, n, &error);
    if (r > 0) return r;
    // Receive's 0 is the peer's close, unlike Read's 0, which means try again.
    if (r == 0) return Ended(StreamEnd::How::kClosed, 0);
    return error == kAgain ? 0 : Ended(StreamEnd::How::kError, error);
}

long SocketStream::Write(const std::uint8_t* buf, std::size_t n) {
    if (end_.how != StreamEnd::How::kOpen) return -1;
    int error = 0;
    const long r = Send(buf, n, &error);
    if (r >= 0) return r;
    return error == kAgain ? 0 : Ended(StreamEnd::How::kError, error);
}

long SocketStream::Ended(StreamEnd::How how, int error) {
    end_.how = how;
    end_.error_number = error;
    return -1;
}

}  // namespace platform
