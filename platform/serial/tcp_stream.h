// Plain TCP: the bottom layer of a remote port, for the client and for the
// simulated amplifier's server.
#pragma once

#include <memory>
#include <string>

#include "platform/serial/byte_stream.h"
#include "platform/serial/port_failure.h"

namespace platform {

// Connects to host:port within kTcpConnectTimeout, with TCP_NODELAY set (a
// stop-and-wait protocol pays for every delayed segment). nullptr with
// *failure filled (its device `device`) when that fails.
std::unique_ptr<ByteStream> ConnectTcp(const std::string& host, const std::string& port, const std::string& device,
                                       PortFailure* failure);

// A connected, non-blocking socket (one a server accepted) as a stream; the
// stream closes it.
std::unique_ptr<ByteStream> AdoptTcp(int fd);

// The time a TCP connection may take to be made.
constexpr Micros kTcpConnectTimeout = 5'000'000;

// A connection that could not be made: its kind from failure->error_number
// (errno's numbers on every system), and for a refusal or a time-out the
// words and hint of its own; otherwise the reason the caller put stays.
void DescribeConnectFailure(const std::string& host, const std::string& port, PortFailure* failure);

}  // namespace platform
