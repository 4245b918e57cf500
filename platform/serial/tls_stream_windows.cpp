// TLS on Windows: this build has no TLS library, so rfc2217s:// is refused
// before a connection is made (serial_device_windows.cpp). What the remote
// port asks of the TLS layer gets the same answer here.
#include "platform/serial/tls_stream.h"

namespace platform {

std::unique_ptr<ByteStream> ConnectTls(std::unique_ptr<ByteStream>, const std::string&, const std::string& device,
                                       const TlsClientOptions&, PortFailure* failure) {
    failure->kind = PortFailureKind::kTlsRefused;
    failure->device = device;
    failure->reason = "RFC 2217 over TLS (rfc2217s://) is not available in the Windows build";
    failure->hint = "reach the server by rfc2217:// where it also serves plain telnet, or run ampflash on Linux";
    return nullptr;
}

// Whether a silent server speaks TLS cannot be asked without TLS.
bool AnswersTls(const std::string&, const std::string&) { return false; }

// No key files are read on Windows.
std::string KeyFileWarning(const std::string&) { return {}; }

}  // namespace platform
