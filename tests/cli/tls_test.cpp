// ampflash write through RFC 2217 over TLS (rfc2217s://): Debian's ser2net
// with its ssl layer in front of build/ampflash-sim on a pseudo-terminal, and
// the simulator's own TLS server. The certificates come from a throw-away CA
// the suite makes with openssl. A pty carries no break: CONTROL and DECODER
// only, as through plain ser2net.
#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/cli/flash_check.h"
#include "tests/cli/ser2net_process.h"
#include "tests/cli/tls_certificates.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::Ampflash;
using clitest::ExpectFlashHolds;
using clitest::Lines;
using clitest::ReadFile;
using clitest::Ser2net;
using clitest::TempDir;

constexpr std::size_t kDecoderFlashSize = 8 * 1024 * 1024;
constexpr int kExitNoPort = 10;
// A refusal comes at once: the handshake, or the greeting wait, and no more.
constexpr double kQuickSeconds = 3.0;

updatefile::Bytes Pattern(std::size_t n, unsigned seed) {
    updatefile::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed + (i >> 7) * 17) & 0xFF);
    return b;
}

std::string TlsAccepter(const clitest::Certificates& c, const std::string& more = "") {
    return "telnet(rfc2217),ssl(key=" + c.File("server.key") + ",cert=" + c.File("server.pem") + more +
           "),tcp,127.0.0.1,0";
}

// One simulator on a pty and ser2net in front of it three ways, for the
// whole suite: plain, TLS, and TLS that demands a client certificate.
class Ser2netTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        certs_ = new clitest::Certificates;
        ASSERT_TRUE(certs_->Make(dir_->path())) << ReadFile(dir_->File("make.log"));
        sim_ = new amptest::SimProcess({"--pty", "--dump", dir_->File("flash"), "--time", "erase=100", "--time",
                                        "decoder-erase=300"});
        ASSERT_FALSE(sim_->pty_path().empty()) << sim_->line();
        // ser2net takes a client certificate whose CN names a folder of its
        // authdir holding the certificates it allows (and their CA), hashed.
        const std::string allowed = dir_->File("auth/client/allowed_certs");
        ASSERT_EQ(std::system(("mkdir -p '" + allowed + "' && cp '" + certs_->File("client.pem") + "' '" +
                               certs_->ca() + "' '" + allowed + "' && openssl rehash '" + allowed + "'")
                                  .c_str()),
                  0);
        for (const char* d : {"plain", "tls", "demand"}) mkdir(dir_->File(d).c_str(), 0700);
        plain_ = new Ser2net(dir_->File("plain"), sim_->pty_path(), true);
        tls_ = new Ser2net(dir_->File("tls"), sim_->pty_path(), true, TlsAccepter(*certs_));
        demand_ = new Ser2net(dir_->File("demand"), sim_->pty_path(), true,
                              TlsAccepter(*certs_, ",clientauth,CA=" + certs_->ca()),
                              "    authdir: " + dir_->File("auth") + "\n");
        for (Ser2net* s : {plain_, tls_, demand_}) ASSERT_GT(s->port(), 0);
    }

    static void TearDownTestSuite() {
        delete demand_;
        delete tls_;
        delete plain_;
        delete sim_;
        delete certs_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_EQ(access(clitest::kSer2net, X_OK), 0) << "ser2net is not installed ('./run test' installs it)";
        ASSERT_GT(tls_->port(), 0);
    }

    static std::string Tls(const Ser2net* s, const std::string& options = "") {
        return "rfc2217s://localhost:" + std::to_string(s->port()) + options;
    }
    static std::string WithCa() { return "?ca=" + certs_->ca(); }

    // An update file with these sections; its path.
    static std::string File(const std::string& name, const updatefile::Bytes& control,
                            const updatefile::Bytes& decoder = {}) {
        updatefile::UpdateFileBuilder b;
        b.Title("tls").Control(control);
        if (!decoder.empty()) b.Decoder(decoder);
        EXPECT_EQ(b.Save(dir_->File(name)), "");
        return dir_->File(name);
    }

    static TempDir* dir_;
    static clitest::Certificates* certs_;
    static amptest::SimProcess* sim_;
    static Ser2net *plain_, *tls_, *demand_;
};

TempDir* Ser2netTls::dir_ = nullptr;
clitest::Certificates* Ser2netTls::certs_ = nullptr;
amptest::SimProcess* Ser2netTls::sim_ = nullptr;
Ser2net *Ser2netTls::plain_ = nullptr, *Ser2netTls::tls_ = nullptr, *Ser2netTls::demand_ = nullptr;

// CONTROL and DECODER through TLS: the flash holds them; the trace marks the
// port as TLS, holds the plain bytes, and nothing of a key.
TEST_F(Ser2netTls, WritesControlAndDecoderThroughTls) {
    const updatefile::Bytes control = Pattern(3000, 3), decoder = Pattern(2000, 11);
    const std::string file = File("u.BIN", control, decoder);
    const std::string url = Tls(tls_, WithCa());
    const auto r = Ampflash({"write", file, "--port", url, "--only", "control,decoder", "--trace",
                             dir_->File("trace.txt")});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Lines(r.err), std::vector<std::string>{"tls: Firmware update completed !"});
    ExpectFlashHolds(ReadFile(dir_->File("flash/control.bin")), control);
    ExpectFlashHolds(ReadFile(dir_->File("flash/decoder.bin")), decoder, kDecoderFlashSize);

    const std::string trace = ReadFile(dir_->File("trace.txt"));
    EXPECT_NE(trace.find("open   " + url + "  (TLS)"), std::string::npos) << trace.substr(0, 600);
    EXPECT_NE(trace.find(">  00"), std::string::npos);  // the bit-rate bytes, as sent
    for (const char* key : {"server.key", "client.key"}) {
        const std::vector<std::string> pem = Lines(ReadFile(certs_->File(key)));
        ASSERT_GE(pem.size(), 2u);
        EXPECT_EQ(trace.find(pem[1]), std::string::npos) << key;
    }
}

// A server that demands a client certificate: refused at once without one,
// written with one; a key others may read earns a warning, not a refusal.
TEST_F(Ser2netTls, AClientCertificateIsDemandedThenGiven) {
    const updatefile::Bytes control = Pattern(2500, 21);
    const std::string file = File("c.BIN", control);
    const auto start = std::chrono::steady_clock::now();
    const auto refused = Ampflash({"write", file, "--port", Tls(demand_, WithCa()), "--only", "control"});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(refused.exit, kExitNoPort) << refused.err;
    const auto err = Lines(refused.err);
    ASSERT_GE(err.size(), 3u) << refused.err;
    EXPECT_EQ(err[0], "RS232-C ERROR !: Can Not Open Com Port");
    EXPECT_EQ(err[1], "  " + Tls(demand_) + ": the server demands a client certificate, and none was given");
    EXPECT_EQ(err[2], "  hint: give one with ?cert=FILE&key=FILE");
    EXPECT_LT(took, kQuickSeconds);

    const std::string key = certs_->File("client.key");
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    const auto r = Ampflash({"write", file, "--port",
                             Tls(demand_, WithCa() + "&cert=" + certs_->File("client.pem") + "&key=" + key), "--only",
                             "control"});
    chmod(key.c_str(), 0600);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"ampflash: warning: the private key " + key +
                                                          " may be read by other users (mode 0644): chmod 600 " + key,
                                                      "tls: Firmware update completed !"}));
    ExpectFlashHolds(ReadFile(dir_->File("flash/control.bin")), control);
}

// Every refusal: one line under the port's box with its reason and a hint,
// within a few seconds, the amplifier untouched.
TEST_F(Ser2netTls, RefusalsSayWhyAtOnce) {
    amptest::SimProcess expired({"--listen", "127.0.0.1:0", "--tls-cert", certs_->File("expired.pem"), "--tls-key",
                                 certs_->File("expired.key")});
    ASSERT_GT(expired.port(), 0) << expired.line();
    const std::string plain = "127.0.0.1:" + std::to_string(plain_->port());
    const std::string tls = "127.0.0.1:" + std::to_string(tls_->port());
    struct Case {
        std::string url, device, reason, hint;
    };
    const std::vector<Case> cases = {
        {Tls(tls_), Tls(tls_),
         "the server's certificate (CN=localhost) comes from an issuer not trusted here (unable to get local issuer "
         "certificate)",
         "give the CA that signed it with ?ca=FILE, or add that CA to the system's store"},
        {Tls(tls_, "?ca=" + certs_->other_ca()), Tls(tls_),
         "the server's certificate (CN=localhost) comes from an issuer not trusted here (unable to get local issuer "
         "certificate)",
         "it is not signed by the CA in ?ca=" + certs_->other_ca()},
        {Tls(tls_, WithCa() + "&name=amp7.example"), Tls(tls_),
         "the server's certificate is not for amp7.example: it names DNS:localhost, IP:127.0.0.1",
         "connect by a name the certificate holds, or give that name with ?name=NAME"},
        {"rfc2217s://127.0.0.1:" + std::to_string(expired.port()) + WithCa(),
         "rfc2217s://127.0.0.1:" + std::to_string(expired.port()), "the server's certificate (CN=localhost) expired on",
         "the server needs a new certificate (and this machine the right date)"},
        {"rfc2217s://" + plain + WithCa(), "rfc2217s://" + plain,
         "the server speaks plain telnet, not TLS (it spoke first, unasked)",
         "reach it with rfc2217://HOST:PORT, or give it TLS (in ser2net: ssl(...) in its accepter)"},
        {"rfc2217://" + tls, "rfc2217://" + tls, "the server speaks TLS, not plain telnet",
         "reach it with rfc2217s://" + tls + " (and ?ca=FILE when its CA is not in the system's store)"},
    };
    const std::string file = File("r.BIN", Pattern(64, 1));
    const std::string before = ReadFile(dir_->File("flash/control.bin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto start = std::chrono::steady_clock::now();
        const auto r = Ampflash({"write", file, "--port", c.url, "--only", "control"});
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.exit, kExitNoPort) << r.err;
        EXPECT_LT(took, kQuickSeconds);
        const auto err = Lines(r.err);
        ASSERT_GE(err.size(), 4u) << r.err;
        EXPECT_EQ(err[0], "RS232-C ERROR !: Can Not Open Com Port");
        EXPECT_EQ(err[1].rfind("  " + c.device + ": " + c.reason, 0), 0u) << err[1];
        EXPECT_EQ(err[2], "  hint: " + c.hint);
        EXPECT_EQ(err[3], "Communication error: Can not open RS232-C port !");
    }
    EXPECT_EQ(ReadFile(dir_->File("flash/control.bin")), before);

    // In JSON, the reason goes with the failure as the other port reasons do.
    const auto j = Ampflash({"write", file, "--port", cases[2].url, "--only", "control", "--json"});
    EXPECT_EQ(j.exit, kExitNoPort) << j.err;
    bool seen = false;
    for (const std::string& line : Lines(j.out)) {
        const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (o["event"].toString() != "failure") continue;
        seen = true;
        const QJsonObject reason = o["reason"].toObject();
        EXPECT_EQ(reason["kind"].toString().toStdString(), "tls-refused");
        EXPECT_EQ(reason["device"].toString().toStdString(), cases[2].device);
        EXPECT_EQ(reason["hint"].toString().toStdString(), cases[2].hint);
    }
    EXPECT_TRUE(seen) << j.out;
}

// The client's hello never reaches a plain server's line: it waits for the
// server to speak first. The simulator's log holds every byte the amplifier
// received.
TEST(PlainServerBehindTls, NoByteReachesTheAmplifier) {
    TempDir dir;
    clitest::Certificates certs;
    ASSERT_TRUE(certs.Make(dir.path())) << ReadFile(dir.File("make.log"));
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("t").Control(Pattern(64, 1)).Save(dir.File("u.BIN")), "");
    amptest::SimProcess sim({"--listen", "127.0.0.1:0", "--log", dir.File("sim.log")});
    ASSERT_GT(sim.port(), 0) << sim.line();
    const auto r = Ampflash({"write", dir.File("u.BIN"), "--port", "rfc2217s:" + sim.url() + "?ca=" + certs.ca(),
                             "--only", "control"});
    EXPECT_EQ(r.exit, kExitNoPort) << r.err;
    EXPECT_NE(r.err.find("the server speaks plain telnet, not TLS"), std::string::npos) << r.err;
    EXPECT_EQ(sim.Stop(), 0);
    const std::string log = ReadFile(dir.File("sim.log"));
    for (const std::string& line : Lines(log)) {
        if (!line.starts_with("#")) {
            EXPECT_EQ(line.find("host>amp"), std::string::npos) << line;
        }
    }
}

}  // namespace
