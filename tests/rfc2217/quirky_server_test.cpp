// The RFC 2217 client against servers that answer as real ones do, not as
// the book says: DTR and RTS left unanswered (a pty behind the server has no
// modem lines), "break off" answered with "break on", a rate taken as
// another. Bit rate and frame are always confirmed; how the modem lines and
// break are taken follows the URL's options. A scripted server on 127.0.0.1,
// real clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "platform/serial/port_failure.h"
#include "platform/serial/rfc2217_device.h"

namespace amptest {
namespace {

using namespace platform::telnet;
using platform::Micros;

Micros Now() { return platform::clock().Now(); }

// What the server does differently.
struct Quirks {
    std::set<std::uint8_t> silent_controls;             // SET-CONTROL values left unanswered
    std::map<std::uint8_t, std::uint8_t> control_answers;  // SET-CONTROL value -> the value answered
    std::uint32_t rate_set = 0;                          // the rate it takes for any asked (0: the one asked)
    bool silent_rate = false;                            // SET-BAUDRATE with a rate left unanswered
    std::set<std::uint32_t> refused_rates;               // answered with the rate in force
};

// One client at a time, on a thread of its own.
class QuirkyServer final : private Decoder::Handler {
public:
    explicit QuirkyServer(Quirks q) : quirks_(std::move(q)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 4);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        if (pipe2(wake_, O_CLOEXEC) != 0) return;
        thread_ = std::thread([this] { Serve(); });
    }
    ~QuirkyServer() override {
        (void)!write(wake_[1], "x", 1);
        thread_.join();
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
    }

    std::string url() const { return "//127.0.0.1:" + std::to_string(port_); }
    std::string name() const { return "rfc2217:" + url(); }

private:
    void Serve() {
        for (;;) {
            pollfd p[3] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client_, POLLIN, 0}};
            if (poll(p, 3, -1) < 0) return;
            if (p[0].revents) break;
            if (p[1].revents & POLLIN) {
                if (client_ >= 0) close(client_);
                client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                decoder_.Reset();
            }
            if (client_ >= 0 && (p[2].revents & (POLLIN | POLLHUP))) {
                std::uint8_t buf[1024];
                const ssize_t n = recv(client_, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(client_);
                    client_ = -1;
                    continue;
                }
                decoder_.Feed(buf, static_cast<std::size_t>(n), *this);
                if (!out_.empty()) (void)!send(client_, out_.data(), out_.size(), MSG_NOSIGNAL);
                out_.clear();
            }
        }
        if (client_ >= 0) close(client_);
    }

    void OnData(const std::uint8_t*, std::size_t) override {}
    void OnOption(std::uint8_t verb, std::uint8_t option) override {
        if (verb == kWill && option == kOptionComPort) AppendOption(&out_, kDo, kOptionComPort);
    }
    void OnSubnegotiation(std::uint8_t option, const std::uint8_t* v, std::size_t n) override {
        if (option != kOptionComPort || n < 1) return;
        const std::uint8_t command = v[0];
        std::vector<std::uint8_t> value(v + 1, v + n);
        if (command == kSetBaudRate && value.size() == 4) {
            const std::uint32_t asked = static_cast<std::uint32_t>(value[0]) << 24 | value[1] << 16 | value[2] << 8 | value[3];
            if (asked != 0 && quirks_.silent_rate) return;
            if (asked != 0 && !quirks_.refused_rates.count(asked)) rate_ = quirks_.rate_set ? quirks_.rate_set : asked;
            value = {static_cast<std::uint8_t>(rate_ >> 24), static_cast<std::uint8_t>(rate_ >> 16),
                     static_cast<std::uint8_t>(rate_ >> 8), static_cast<std::uint8_t>(rate_)};
        } else if (command == kSetDataSize && value == std::vector<std::uint8_t>{0}) {
            value = {8};
        } else if ((command == kSetParity || command == kSetStopSize) && value == std::vector<std::uint8_t>{0}) {
            value = {1};
        } else if (command == kSetControl && value.size() == 1) {
            if (quirks_.silent_controls.count(value[0])) return;
            if (auto it = quirks_.control_answers.find(value[0]); it != quirks_.control_answers.end())
                value = {it->second};
        }
        AppendComPort(&out_, static_cast<std::uint8_t>(command + kServerOffset), value.data(), value.size());
    }

    Quirks quirks_;
    int listen_ = -1;
    int client_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::uint32_t rate_ = 9600;
    Decoder decoder_;
    std::vector<std::uint8_t> out_;
    std::thread thread_;
};

// As ser2net 4.3 on a pty: DTR and RTS unanswered, "break off" answered "break on".
Quirks LikeSer2netOnAPty() {
    Quirks q;
    q.silent_controls = {kControlDtrOn, kControlDtrOff, kControlRtsOn, kControlRtsOff};
    q.control_answers = {{kControlBreakOff, kControlBreakOn}};
    return q;
}

platform::LineSettings At(std::uint32_t rate) {
    platform::LineSettings s;
    s.baud_rate = rate;
    return s;
}

std::unique_ptr<platform::SerialDevice> Open(const std::string& target) {
    std::uint32_t error = 0;
    auto dev = platform::OpenRfc2217Device(target, &error);
    auto why = platform::TakePortFailure();
    EXPECT_TRUE(dev) << target << ": " << (why ? why->reason : "no reason");
    return dev;
}

// The reason recorded by the last failure, or "".
std::string Reason() {
    auto f = platform::TakePortFailure();
    return f ? f->reason : "";
}

// By default the modem lines and break go on whatever the server answers:
// the first unanswered DTR (and RTS) costs a short wait, later ones none.
// What was odd is noted, and shown with a later failure.
TEST(QuirkyServers, ModemLinesAndBreakAreLenientByDefault) {
    Quirks q = LikeSer2netOnAPty();
    q.refused_rates = {12345};
    QuirkyServer server(q);
    auto dev = Open(server.url());
    ASSERT_TRUE(dev);
    ASSERT_TRUE(dev->SetLine(At(57600)));

    Micros t = Now();
    EXPECT_TRUE(dev->SetDtr(true));
    const Micros first = Now() - t;
    EXPECT_GE(first, 250'000);  // waited for an answer, briefly
    EXPECT_LT(first, 1'000'000);
    t = Now();
    EXPECT_TRUE(dev->SetDtr(false));
    EXPECT_TRUE(dev->SetRts(true));  // RTS waits once too
    EXPECT_TRUE(dev->SetRts(false));
    EXPECT_TRUE(dev->SetBreak(true));
    EXPECT_TRUE(dev->SetBreak(false));
    EXPECT_LT(Now() - t, 600'000) << "only the first RTS may wait";

    // A rate the server will not take still fails, and says what it noticed.
    EXPECT_FALSE(dev->SetLine(At(12345)));
    auto f = platform::TakePortFailure();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, platform::PortFailureKind::kSettingsRefused);
    EXPECT_EQ(f->device, "rfc2217:" + server.url());
    EXPECT_EQ(f->reason, "asked for 12345 bps, the server set 57600 bps");
    EXPECT_EQ(f->notes, (std::vector<std::string>{"no answer to SET-CONTROL DTR on; carried on",
                                                  "no answer to SET-CONTROL RTS on; carried on",
                                                  "SET-CONTROL break off answered with break on; carried on"}));
}

// ?strict: every SET-CONTROL must be answered with the value asked, within
// ?timeout=.
TEST(QuirkyServers, StrictWantsEveryAnswerAsAsked) {
    QuirkyServer server(LikeSer2netOnAPty());
    auto dev = Open(server.url() + "?strict&timeout=0.5");
    ASSERT_TRUE(dev);
    ASSERT_TRUE(dev->SetLine(At(19200)));
    const Micros t = Now();
    EXPECT_FALSE(dev->SetDtr(true));
    EXPECT_GE(Now() - t, 450'000);
    EXPECT_EQ(Reason(), "no answer to SET-CONTROL DTR on within 0.5 s");
    EXPECT_TRUE(dev->SetBreak(true));
    EXPECT_FALSE(dev->SetBreak(false));
    EXPECT_EQ(Reason(), "SET-CONTROL break off answered with break on");
}

// ?ign_set_control: no SET-CONTROL answer is waited for, not even the flow
// control's, which the lenient way still confirms.
TEST(QuirkyServers, IgnSetControlWaitsForNoControlAnswer) {
    Quirks q;
    for (int v = kControlNoFlow; v <= kControlRtsOff; ++v) q.silent_controls.insert(static_cast<std::uint8_t>(v));
    QuirkyServer server(q);

    auto lenient = Open(server.url() + "?timeout=0.5");
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(lenient->SetLine(At(38400)));
    EXPECT_EQ(Reason(), "no answer to SET-CONTROL within 0.5 s");
    lenient.reset();

    auto ignoring = Open(server.url() + "?ign_set_control");
    ASSERT_TRUE(ignoring);
    const Micros t = Now();
    EXPECT_TRUE(ignoring->SetLine(At(38400)));
    EXPECT_TRUE(ignoring->SetDtr(true));
    EXPECT_TRUE(ignoring->SetRts(true));
    EXPECT_TRUE(ignoring->SetBreak(true));
    EXPECT_TRUE(ignoring->SetBreak(false));
    EXPECT_LT(Now() - t, 200'000);
    platform::LineSettings s;
    ASSERT_TRUE(ignoring->GetLine(&s));
    EXPECT_EQ(s, At(38400));
}

// In every mode the bit rate is confirmed: a server that sets another rate,
// or does not answer, fails the setting (the window's "Can Not Set DCB").
TEST(QuirkyServers, TheRateIsConfirmedInEveryMode) {
    struct Row {
        Quirks quirks;
        std::string reason;
    };
    Quirks other_rate;
    other_rate.rate_set = 9600;
    Quirks silent_rate;
    silent_rate.silent_rate = true;
    const Row rows[] = {{other_rate, "asked for 57600 bps, the server set 9600 bps"},
                        {silent_rate, "no answer to SET-BAUDRATE within 0.5 s"}};
    for (const Row& row : rows) {
        for (const char* mode : {"", "&strict", "&ign_set_control"}) {
            SCOPED_TRACE(row.reason + mode);
            QuirkyServer server(row.quirks);
            auto dev = Open(server.url() + "?timeout=0.5" + mode);
            ASSERT_TRUE(dev);
            EXPECT_FALSE(dev->SetLine(At(57600)));
            EXPECT_EQ(Reason(), row.reason);
        }
    }
}

TEST(QuirkyServers, OptionsThatMakeNoSenseAreRefused) {
    QuirkyServer server({});
    for (const std::string options : {"?timeout=abc", "?timeout=0", "?timeout=601", "?bogus", "?ign_set_control&x=1"}) {
        SCOPED_TRACE(options);
        std::uint32_t error = 0;
        EXPECT_FALSE(platform::OpenRfc2217Device(server.url() + options, &error));
        auto f = platform::TakePortFailure();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind, platform::PortFailureKind::kNoSuchDevice);
        const bool timeout = options.rfind("?timeout", 0) == 0;
        EXPECT_EQ(f->reason.rfind(timeout ? "timeout= takes seconds" : "unknown option", 0), 0u) << f->reason;
    }
}

// The TLS options belong to rfc2217s:// addresses, and go together as they must.
TEST(QuirkyServers, TlsOptionsAreForTlsAddresses) {
    QuirkyServer server({});
    struct Case {
        bool tls;
        std::string options, reason;
    };
    const Case cases[] = {
        {false, "?ca=/etc/ca.pem", "ca= is for TLS ports, rfc2217s://HOST:PORT"},
        {false, "?strict&cert=a.pem", "cert= is for TLS ports, rfc2217s://HOST:PORT"},
        {true, "?key=a.key", "key= goes with cert=FILE, the certificate it belongs to"},
        {true, "?name=", "name= needs a value"},
        {true, "?bogus", "unknown option 'bogus' (known: ign_set_control, strict, timeout=SECONDS, ca=FILE, "
                         "name=NAME, cert=FILE, key=FILE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::uint32_t error = 0;
        EXPECT_FALSE(c.tls ? platform::OpenRfc2217sDevice(server.url() + c.options, &error)
                           : platform::OpenRfc2217Device(server.url() + c.options, &error));
        auto f = platform::TakePortFailure();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->kind, platform::PortFailureKind::kNoSuchDevice);
        EXPECT_EQ(f->reason, c.reason);
    }
}

}  // namespace
}  // namespace amptest
