// TLS (1.2 or newer, Debian's OpenSSL) stacked on another stream: the layer
// between TCP and the telnet/RFC 2217 codec of an rfc2217s:// port, and of
// the simulated amplifier's server when it serves TLS.
#pragma once

#include <memory>
#include <string>

#include "platform/serial/byte_stream.h"
#include "platform/serial/port_failure.h"

namespace platform {

// The handshake's own time-out, apart from the port's: the server's
// certificate, ours when it asks, and the keys, end to end.
constexpr Micros kTlsHandshakeTimeout = 5'000'000;
// How long a client listens before its first TLS byte, the first time it
// meets a server in this process: a plain telnet server speaks first (its
// option requests) and must not get the client's hello, which it would pass
// to the line as data. A TLS server says nothing until it is greeted.
constexpr Micros kPlainGreetingWait = 250'000;

// What the URL of an rfc2217s:// port says about TLS.
struct TlsClientOptions {
    std::string ca_file;    // ?ca=FILE: the CA the server's certificate must come from; empty: the system's store
    std::string name;       // ?name=NAME: the name it must hold; empty: the host connected to
    std::string cert_file;  // ?cert=FILE: our certificate, for a server that demands one
    std::string key_file;   // ?key=FILE: its private key (PEM, no pass phrase); empty: in cert_file
};

// Makes the TLS handshake over `below`, connected to `host` (`device` names
// the port in messages), and checks the server's certificate: its issuer
// against the CA, its dates and its name. nullptr with *failure filled
// (kind kTlsRefused, a one-line reason and a hint) when the server cannot be
// trusted, turns us away, or is no TLS server at all; nothing has then gone
// past the TLS layer.
std::unique_ptr<ByteStream> ConnectTls(std::unique_ptr<ByteStream> below, const std::string& host,
                                       const std::string& device, const TlsClientOptions& options,
                                       PortFailure* failure);

// True when a server at host:port answers a TLS hello with TLS: asked when a
// plain client was turned away without a word.
bool AnswersTls(const std::string& host, const std::string& port);

// A warning when the private key `path` may be read by other users; empty
// when only its owner may.
std::string KeyFileWarning(const std::string& path);

// A TLS connection a server accepted; the handshake runs in Handshake().
class TlsAccepted : public ByteStream {
public:
    // 1 once the handshake is done, 0 while it waits for the client (poll
    // fd() for ReadEvents()), -1 when it failed (End() says why).
    virtual int Handshake() = 0;
};

// The server end: its certificate and key, and, when given, the CA whose
// client certificates it demands.
class TlsServer {
public:
    TlsServer();
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // False with *error set when a file cannot be used.
    bool Load(const std::string& cert_file, const std::string& key_file, const std::string& client_ca_file,
              std::string* error);
    std::unique_ptr<TlsAccepted> Accept(std::unique_ptr<ByteStream> below);

    struct Context;

private:
    std::unique_ptr<Context> context_;
};

}  // namespace platform
