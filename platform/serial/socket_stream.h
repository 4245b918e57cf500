// What a stream over one socket does around the system's recv and send: a
// stream that has ended stays ended, and the end is kept for End().
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/serial/byte_stream.h"

namespace platform {

class SocketStream : public ByteStream {
public:
    long Read(std::uint8_t* buf, std::size_t n) final;
    long Write(const std::uint8_t* buf, std::size_t n) final;
    const StreamEnd& End() const final { return end_; }

protected:
    // What Receive and Send put in *error for a call to repeat later.
    static constexpr int kAgain = -1;
    // The system's recv and send, neither waiting: the count (0 from
    // Receive: the peer closed), or below 0 with *error the errno of the
    // failure or kAgain.
    virtual long Receive(std::uint8_t* buf, std::size_t n, int* error) = 0;
    virtual long Send(const std::uint8_t* buf, std::size_t n, int* error) = 0;

private:
    long Ended(StreamEnd::How how, int error);
    StreamEnd end_;
};

}  // namespace platform
