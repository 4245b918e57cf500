// What a failed TCP connection tells, the same on every system.
#include <cerrno>

#include "platform/serial/tcp_stream.h"

namespace platform {

// Only ECONNREFUSED and ETIMEDOUT get words of their own; any other errno just sets the kind to
// kOther and leaves the reason the caller put.
void DescribeConnectFailure(const std::string& host, const std::string& port, PortFailure* failure) {
    if (failure->error_number == ECONNREFUSED) {
        failure->kind = PortFailureKind::kConnectionRefused;
        failure->hint = "nothing listens on " + host + ":" + port + ": is the server running, and is that its port?";
    } else if (failure->error_number == ETIMEDOUT) {
        // The time-out's reason replaces the caller's text, naming the limit in seconds.
        failure->kind = PortFailureKind::kOther;
        failure->reason = "no answer to the connection within " + SecondsText(kTcpConnectTimeout);
        failure->hint = "is the server on, and does no firewall drop the connection?";
    } else {
        failure->kind = PortFailureKind::kOther;
    }
}

}  // namespace platform
