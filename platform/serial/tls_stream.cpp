// TLS over another stream, with Debian's OpenSSL.
//
// The records travel through the stream below (a BIO of our own), so TLS
// stacks on whatever carries bytes. A client trusts a server only with a
// certificate from the CA given (or the system's store), in its dates, that
// holds the name connected to; each refusal becomes one line that says which
// of these failed. Keys are read from their files and never written
// anywhere: not into messages, not into traces.
#include "platform/serial/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/serial/tcp_stream.h"

namespace platform {
namespace {

constexpr Micros kTlsProbeWait = 1'000'000;  // for the answer to a hello sent only to see what a server speaks
constexpr std::uint8_t kFirstRecordType = 20;  // TLS record types: change-cipher-spec ..
constexpr std::uint8_t kLastRecordType = 23;   // .. application data
constexpr std::uint8_t kRecordMajorVersion = 3;
constexpr std::size_t kMaxNamesShown = 4;  // of a certificate's names, in a message

// The reason of OpenSSL's latest error, and the queue emptied.
std::string TakeSslError() {
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        if (text.empty())
            if (const char* r = ERR_reason_error_string(e)) text = r;
    }
    return text;
}

// Servers this process has met speaking TLS ("host:port"): no greeting wait
// when the port is opened again.
class KnownTlsServers {
public:
    bool Has(const std::string& server) {
        std::lock_guard lock(mutex_);
        return servers_.count(server) != 0;
    }
    void Add(const std::string& server) {
        std::lock_guard lock(mutex_);
        servers_.insert(server);
    }

private:
    std::mutex mutex_;
    std::set<std::string> servers_;
};

KnownTlsServers& known_tls() {
    static KnownTlsServers* k = new KnownTlsServers;
    return *k;
}

// ---- The BIO that carries TLS records over the stream below ----

int BelowWrite(BIO* bio, const char* data, int n) {
    auto* below = static_cast<ByteStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const long r = below->Write(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n));
    if (r == 0) BIO_set_retry_write(bio);
    return r == 0 ? -1 : static_cast<int>(r);
}

int BelowRead(BIO* bio, char* data, int n) {
    auto* below = static_cast<ByteStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const long r = below->Read(reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(n));
    if (r > 0) return static_cast<int>(r);
    if (r == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    return below->End().how == StreamEnd::How::kClosed ? 0 : -1;
}

long BelowCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* BelowMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ampflash stream");
        BIO_meth_set_write(m, BelowWrite);
        BIO_meth_set_read(m, BelowRead);
        BIO_meth_set_ctrl(m, BelowCtrl);
        return m;
    }();
    return method;
}

// What the client learnt of the server on the way, for the reasons.
struct PeerNotes {
    int error = X509_V_OK;  // the first certificate error
    int error_depth = 0;
    std::string subject;    // CN of the certificate that failed
    std::string not_after, not_before;
    std::string names;      // the names the server's own certificate holds
    bool asked_for_certificate = false;
    bool have_certificate = false;
    std::string cert_file;
};

std::string TimeText(const ASN1_TIME* t) {
    BIO* mem = BIO_new(BIO_s_mem());
    ASN1_TIME_print(mem, t);
    char* p = nullptr;
    const long n = BIO_get_mem_data(mem, &p);
    std::string s(p, static_cast<std::size_t>(n > 0 ? n : 0));
    BIO_free(mem);
    return s;
}

std::string CommonName(X509* cert) {
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) <= 0) return {};
    return cn;
}

// "DNS:localhost, IP:127.0.0.1", or the common name when there are no others.
std::string CertificateNames(X509* cert) {
    std::string names;
    auto add = [&names](const std::string& n) { names += (names.empty() ? "" : ", ") + n; };
    auto* list = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    const int count = list ? sk_GENERAL_NAME_num(list) : 0;
    for (int i = 0; i < count && static_cast<std::size_t>(i) < kMaxNamesShown; ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(list, i);
        if (g->type == GEN_DNS) {
            add("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                     static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName))));
        } else if (g->type == GEN_IPADD) {
            const int len = ASN1_STRING_length(g->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            if (inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text))
                add(std::string("IP:") + text);
        }
    }
    if (count > static_cast<int>(kMaxNamesShown)) add("...");
    GENERAL_NAMES_free(list);
    if (names.empty()) names = "CN=" + CommonName(cert);
    return names;
}

int NoteVerify(int ok, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* notes = static_cast<PeerNotes*>(SSL_get_app_data(ssl));
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    if (notes && cert && depth == 0 && notes->names.empty()) notes->names = CertificateNames(cert);
    if (notes && cert && !ok && notes->error == X509_V_OK) {
        notes->error = X509_STORE_CTX_get_error(store);
        notes->error_depth = depth;
        notes->subject = CommonName(cert);
        notes->not_after = TimeText(X509_get0_notAfter(cert));
        notes->not_before = TimeText(X509_get0_notBefore(cert));
    }
    return ok;
}

int NoteCertificateRequest(SSL* ssl, void*) {
    if (auto* notes = static_cast<PeerNotes*>(SSL_get_app_data(ssl))) notes->asked_for_certificate = true;
    return 1;
}

// Pass phrases are not asked for: a program that writes firmware unattended
// must not stop at a prompt.
int NoPassPhrase(char*, int, int, void*) { return 0; }

// ---- The stream ----

class TlsStream final : public TlsAccepted {
public:
    TlsStream(std::unique_ptr<ByteStream> below, SSL_CTX* ctx) : below_(std::move(below)), ssl_(SSL_new(ctx)) {
        BIO* bio = BIO_new(BelowMethod());
        BIO_set_data(bio, below_.get());
        BIO_set_init(bio, 1);
        SSL_set_bio(ssl_, bio, bio);
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_app_data(ssl_, &notes_);
    }
    ~TlsStream() override {
        // Tell the peer we are done when it can take it now; never wait.
        if (end_.how == StreamEnd::How::kOpen && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }

    SSL* ssl() { return ssl_; }
    PeerNotes& notes() { return notes_; }

    // One step of the handshake, as a client (connect) or a server (accept).
    int Step(bool client) {
        ERR_clear_error();
        const int r = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
        if (r == 1) {
            read_want_ = POLLIN;
            write_want_ = POLLOUT;
            return 1;
        }
        const long settled = Settle(r, &read_want_);
        write_want_ = read_want_;
        return settled == 0 ? 0 : -1;
    }

    int Handshake() override { return Step(false); }

    long Read(std::uint8_t* buf, std::size_t n) override {
        if (end_.how != StreamEnd::How::kOpen) return -1;
        ERR_clear_error();
        const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, INT32_MAX)));
        return r > 0 ? r : Settle(r, &read_want_);
    }

    long Write(const std::uint8_t* buf, std::size_t n) override {
        if (end_.how != StreamEnd::How::kOpen) return -1;
        if (n == 0) return 0;
        ERR_clear_error();
        const int r = SSL_write(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, INT32_MAX)));
        return r > 0 ? r : Settle(r, &write_want_);
    }

    int fd() const override { return below_->fd(); }
    short ReadEvents() const override { return read_want_; }
    short WriteEvents() const override { return write_want_; }
    bool Buffered() const override { return SSL_pending(ssl_) > 0; }
    const StreamEnd& End() const override { return end_; }

    // The reason OpenSSL gave for the end, when it gave one.
    const std::string& ssl_reason() const { return ssl_reason_; }

private:
    // After a call that moved nothing: 0 to wait (for what *want says: TLS
    // may have to read before it can write, and the other way round), -1
    // when the stream has ended.
    long Settle(int r, short* want) {
        switch (SSL_get_error(ssl_, r)) {
            case SSL_ERROR_WANT_READ: *want = POLLIN; return 0;
            case SSL_ERROR_WANT_WRITE: *want = POLLOUT; return 0;
            case SSL_ERROR_ZERO_RETURN: return Ended(StreamEnd::How::kClosed, "");
            case SSL_ERROR_SYSCALL:
                if (below_->End().how != StreamEnd::How::kOpen) end_ = below_->End();
                return Ended(below_->End().how == StreamEnd::How::kError ? StreamEnd::How::kError
                                                                         : StreamEnd::How::kClosed,
                             below_->End().reason);
            default: {
                ssl_reason_ = TakeSslError();
                return Ended(StreamEnd::How::kError, ssl_reason_.empty() ? "TLS failed" : "TLS failed: " + ssl_reason_);
            }
        }
    }

    long Ended(StreamEnd::How how, const std::string& reason) {
        end_.how = how;
        end_.reason = reason;
        // A server that asked for our certificate and did not get one (or
        // did not like it) closes once the handshake is done, in TLS 1.3:
        // that is its refusal, not a connection lost.
        if (notes_.asked_for_certificate && !notes_.have_certificate) {
            end_.how = StreamEnd::How::kRefused;
            end_.reason = "the server demands a client certificate, and none was given";
            end_.hint = "give one with ?cert=FILE&key=FILE";
        } else if (notes_.asked_for_certificate) {
            end_.hint = "it asked for a client certificate: perhaps it does not take the one in " + notes_.cert_file;
        }
        return -1;
    }

    std::unique_ptr<ByteStream> below_;
    SSL* ssl_;
    PeerNotes notes_;
    StreamEnd end_;
    std::string ssl_reason_;
    short read_want_ = POLLIN;
    short write_want_ = POLLOUT;
};

struct CtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

CtxPtr NewContext(bool client) {
    CtxPtr ctx(SSL_CTX_new(client ? TLS_client_method() : TLS_server_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Device servers close without TLS's own goodbye: that is an end, not an attack.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassPhrase);
    return ctx;
}

// Empty when `path` can be read; else the system's reason.
std::string Unreadable(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::strerror(errno);
    std::fclose(f);
    return {};
}

// Our certificate and key into `ctx`; empty when good, else why not.
std::string LoadIdentity(SSL_CTX* ctx, const std::string& cert, const std::string& key, const char* cert_option,
                         const char* key_option) {
    if (const std::string why = Unreadable(cert); !why.empty())
        return std::string("cannot read ") + cert_option + cert + ": " + why;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1)
        return std::string("no certificate in ") + cert_option + cert + " (" + TakeSslError() + ")";
    if (const std::string why = Unreadable(key); !why.empty())
        return std::string("cannot read ") + key_option + key + ": " + why;
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
        return std::string("no usable private key in ") + key_option + key +
               " (PEM without a pass phrase is needed; " + TakeSslError() + ")";
    if (SSL_CTX_check_private_key(ctx) != 1)
        return std::string("the key in ") + key_option + key + " does not belong to the certificate in " +
               cert_option + cert;
    return {};
}

bool IsIpAddress(const std::string& host) {
    std::uint8_t buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The one line that says why the handshake failed, and the hint.
void DescribeHandshakeFailure(TlsStream& tls, const TlsClientOptions& o, const std::string& name,
                              PortFailure* failure) {
    const PeerNotes& n = tls.notes();
    const long verify = SSL_get_verify_result(tls.ssl());
    const int error = n.error != X509_V_OK ? n.error : static_cast<int>(verify);
    const std::string whose = n.error_depth == 0 ? "the server's certificate" : "a CA certificate of the server";
    const std::string cn = n.subject.empty() ? "" : " (CN=" + n.subject + ")";
    switch (error) {
        case X509_V_OK: break;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            failure->reason = whose + cn + " comes from an issuer not trusted here (" +
                              X509_verify_cert_error_string(error) + ")";
            failure->hint = o.ca_file.empty()
                                ? "give the CA that signed it with ?ca=FILE, or add that CA to the system's store"
                                : "it is not signed by the CA in ?ca=" + o.ca_file;
            return;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            failure->reason = whose + cn + " expired on " + n.not_after;
            failure->hint = "the server needs a new certificate (and this machine the right date)";
            return;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            failure->reason = whose + cn + " is not valid before " + n.not_before;
            failure->hint = "check the date of this machine and of the server";
            return;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            failure->reason = "the server's certificate is not for " + name + ": it names " + n.names;
            failure->hint = "connect by a name the certificate holds, or give that name with ?name=NAME";
            return;
        default:
            failure->reason = whose + cn + " is refused: " + X509_verify_cert_error_string(error);
            return;
    }
    const StreamEnd& end = tls.End();
    if (end.how == StreamEnd::How::kRefused) {
        failure->reason = end.reason;
        failure->hint = end.hint;
        return;
    }
    const std::string& said = tls.ssl_reason();
    if (end.how == StreamEnd::How::kClosed) {
        failure->reason = "the server closed the connection in the middle of the TLS handshake";
        failure->hint = end.hint.empty() ? "is it a TLS server? A plain one is reached with rfc2217://HOST:PORT"
                                         : end.hint;
    } else if (said.find("alert") != std::string::npos) {
        failure->reason = "the server ended the TLS handshake: " + said;
        failure->hint = n.have_certificate ? "perhaps it does not take the client certificate in ?cert=" + o.cert_file
                                           : "";
    } else if (said == "wrong version number" || said == "packet length too long" || said == "record layer failure" ||
               said == "unknown protocol" || said == "http request") {
        failure->reason = "no TLS from the server: it answered with something else (" + said + ")";
        failure->hint = "a plain RFC 2217 server is reached with rfc2217://HOST:PORT";
    } else if (said == "unsupported protocol" || said == "tlsv1 alert protocol version") {
        failure->reason = "the server offers no TLS 1.2 or newer (" + said + ")";
    } else {
        failure->reason = "the TLS handshake failed: " + (said.empty() ? end.reason : said);
    }
}

// A plain telnet server speaks first; a TLS server waits for the hello.
// False, with *failure filled, when the server spoke or closed within
// kPlainGreetingWait.
bool WaitsForHello(ByteStream& below, PortFailure* failure) {
    const Micros listen_until = clock().Now() + kPlainGreetingWait;
    while (clock().Now() < listen_until) {
        if (WaitFd(below.fd(), POLLIN, listen_until) <= 0) continue;
        std::uint8_t first[64];
        const long r = below.Read(first, sizeof first);
        if (r == 0) continue;
        if (r < 0 && below.End().how == StreamEnd::How::kClosed) {
            failure->kind = PortFailureKind::kBusy;
            failure->reason = "the server closed the connection at once";
            failure->hint = "it serves one client at a time: is another program connected to it?";
            return false;
        }
        if (r < 0) {
            failure->kind = PortFailureKind::kOther;
            failure->error_number = below.End().error_number;
            failure->reason = std::string("the connection to the server failed: ") +
                              std::strerror(below.End().error_number);
            return false;
        }
        failure->reason = "the server speaks plain telnet, not TLS (it spoke first, unasked)";
        failure->hint = "reach it with rfc2217://HOST:PORT, or give it TLS (in ser2net: ssl(...) in its accepter)";
        return false;
    }
    return true;
}

// The client's context: the CAs it trusts and the identity it shows, as the
// options give them. Null, with failure->reason, when a file is no good.
CtxPtr ClientContext(const TlsClientOptions& o, PortFailure* failure) {
    CtxPtr ctx = NewContext(true);
    if (!o.ca_file.empty()) {
        if (const std::string why = Unreadable(o.ca_file); !why.empty()) {
            failure->reason = "cannot read ?ca=" + o.ca_file + ": " + why;
            return nullptr;
        }
        if (SSL_CTX_load_verify_locations(ctx.get(), o.ca_file.c_str(), nullptr) != 1) {
            failure->reason = "no CA certificate in ?ca=" + o.ca_file + " (" + TakeSslError() + ")";
            return nullptr;
        }
    } else {
        SSL_CTX_set_default_verify_paths(ctx.get());
    }
    if (!o.cert_file.empty()) {
        const std::string key = o.key_file.empty() ? o.cert_file : o.key_file;
        if (const std::string why = LoadIdentity(ctx.get(), o.cert_file, key, "?cert=", "?key="); !why.empty()) {
            failure->reason = why;
            return nullptr;
        }
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, NoteVerify);
    SSL_CTX_set_cert_cb(ctx.get(), NoteCertificateRequest, nullptr);
    return ctx;
}

// The name the server's certificate must hold: an address, or a host name
// that is also sent as SNI.
void ExpectName(TlsStream& tls, const std::string& name) {
    if (IsIpAddress(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.ssl()), name.c_str());
    } else {
        SSL_set1_host(tls.ssl(), name.c_str());
        SSL_set_tlsext_host_name(tls.ssl(), name.c_str());
    }
}

// Runs the handshake within kTlsHandshakeTimeout; false, with *failure
// filled, when it fails or runs out of time.
bool Handshake(TlsStream& tls, const TlsClientOptions& o, const std::string& name, PortFailure* failure) {
    const Micros deadline = clock().Now() + kTlsHandshakeTimeout;
    for (;;) {
        const int r = tls.Step(true);
        if (r == 1) return true;
        if (r < 0) {
            DescribeHandshakeFailure(tls, o, name, failure);
            return false;
        }
        if (clock().Now() >= deadline) {
            failure->reason = "no TLS handshake within " + SecondsText(kTlsHandshakeTimeout);
            failure->hint = "is it a TLS server? A plain one is reached with rfc2217://HOST:PORT";
            return false;
        }
        WaitFd(tls.fd(), tls.ReadEvents(), deadline);
    }
}

}  // namespace

std::unique_ptr<ByteStream> ConnectTls(std::unique_ptr<ByteStream> below, const std::string& host,
                                       const std::string& device, const TlsClientOptions& o, PortFailure* failure) {
    failure->device = device;
    failure->kind = PortFailureKind::kTlsRefused;
    if (!known_tls().Has(device) && !WaitsForHello(*below, failure)) return nullptr;
    const CtxPtr ctx = ClientContext(o, failure);
    if (!ctx) return nullptr;
    auto tls = std::make_unique<TlsStream>(std::move(below), ctx.get());
    tls->notes().have_certificate = !o.cert_file.empty();
    tls->notes().cert_file = o.cert_file;
    const std::string name = o.name.empty() ? host : o.name;
    ExpectName(*tls, name);
    if (!Handshake(*tls, o, name, failure)) return nullptr;
    known_tls().Add(device);
    return tls;
}

// Notes that a TLS record came in: a header with a TLS record type and
// version (a telnet server's bytes reach here too, as a header to check).
void NoteRecord(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    const auto* h = static_cast<const std::uint8_t*>(buf);
    if (!write_p && content_type == SSL3_RT_HEADER && len >= 3 && h[0] >= kFirstRecordType &&
        h[0] <= kLastRecordType && h[1] == kRecordMajorVersion)
        *static_cast<bool*>(arg) = true;
}

bool AnswersTls(const std::string& host, const std::string& port) {
    PortFailure ignored;
    std::unique_ptr<ByteStream> tcp = ConnectTcp(host, port, host, &ignored);
    if (!tcp) return false;
    CtxPtr ctx = NewContext(true);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    bool answered = false;
    SSL_CTX_set_msg_callback(ctx.get(), NoteRecord);
    SSL_CTX_set_msg_callback_arg(ctx.get(), &answered);
    TlsStream tls(std::move(tcp), ctx.get());
    const Micros deadline = clock().Now() + kTlsProbeWait;
    while (!answered && clock().Now() < deadline) {
        if (tls.Step(true) != 0) break;
        WaitFd(tls.fd(), tls.ReadEvents(), deadline);
    }
    return answered;
}

std::string KeyFileWarning(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the private key " + path + " may be read by other users (mode " + mode + "): chmod 600 " + path;
}

// ---- The server end ----

struct TlsServer::Context {
    CtxPtr ctx;
};

TlsServer::TlsServer() = default;
TlsServer::~TlsServer() = default;

bool TlsServer::Load(const std::string& cert_file, const std::string& key_file, const std::string& client_ca_file,
                     std::string* error) {
    CtxPtr ctx = NewContext(false);
    if (std::string why = LoadIdentity(ctx.get(), cert_file, key_file, "--tls-cert ", "--tls-key "); !why.empty()) {
        *error = why;
        return false;
    }
    if (!client_ca_file.empty()) {
        if (const std::string why = Unreadable(client_ca_file); !why.empty()) {
            *error = "cannot read --tls-client-ca " + client_ca_file + ": " + why;
            return false;
        }
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca_file.c_str());
        if (!names || SSL_CTX_load_verify_locations(ctx.get(), client_ca_file.c_str(), nullptr) != 1) {
            *error = "no CA certificate in --tls-client-ca " + client_ca_file;
            return false;
        }
        SSL_CTX_set_client_CA_list(ctx.get(), names);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    context_ = std::make_unique<Context>(Context{std::move(ctx)});
    return true;
}

std::unique_ptr<TlsAccepted> TlsServer::Accept(std::unique_ptr<ByteStream> below) {
    return std::make_unique<TlsStream>(std::move(below), context_->ctx.get());
}

}  // namespace platform
