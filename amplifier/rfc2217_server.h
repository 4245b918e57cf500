// The simulated amplifier as a device server: RFC 2217 (telnet
// COM-PORT-OPTION) over TCP, on the real clock, one client at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "amplifier/amplifier.h"

namespace platform {
class TlsServer;
}

namespace amplifier {

class Rfc2217Server {
public:
    explicit Rfc2217Server(Amplifier& amp);
    ~Rfc2217Server();
    Rfc2217Server(const Rfc2217Server&) = delete;
    Rfc2217Server& operator=(const Rfc2217Server&) = delete;

    // Binds to host:port (port 0 picks a free port) and listens. False with
    // *error set on failure.
    bool Listen(const std::string& host, std::uint16_t port, std::string* error);
    std::uint16_t port() const { return port_; }

    // Serves TLS in front of RFC 2217 with this certificate and key; with
    // `client_ca_file`, only to clients whose certificate that CA signed.
    // Before Run. False with *error set when a file cannot be used.
    bool ServeTls(const std::string& cert_file, const std::string& key_file, const std::string& client_ca_file,
                  std::string* error);

    // Serves until `wake_fd` becomes readable. A second client is turned away
    // (its connection closed at once) while one is served; a client that
    // leaves, at any point, releases the line (break off, DTR and RTS off).
    void Run(int wake_fd);

    struct Session;

private:
    Amplifier& amp_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<platform::TlsServer> tls_;
};

}  // namespace amplifier
