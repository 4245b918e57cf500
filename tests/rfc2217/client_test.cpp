// The RFC 2217 client against build/ampflash-sim on 127.0.0.1, and the server
// under clients that misbehave. Real clock, real sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "platform/serial/port_failure.h"
#include "platform/serial/rfc2217_device.h"
#include "platform/serial/serial_device.h"
#include "platform/serial/tls_stream.h"
#include "platform/win32/windows.h"
#include "protocol/write_programs.h"
#include "tests/rfc2217/sim_process.h"

namespace amptest {
namespace {

using platform::Micros;
using Bytes = std::vector<std::uint8_t>;
constexpr Micros kMs = 1000;

Micros Now() { return platform::clock().Now(); }
void Sleep(Micros us) { platform::clock().SleepFor(us); }

Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}

std::uint8_t NegatedSum(const Bytes& b) {
    unsigned s = 0;
    for (std::uint8_t x : b) s += x;
    return static_cast<std::uint8_t>(-s);
}

platform::LineSettings At(std::uint32_t rate) {
    platform::LineSettings s;
    s.baud_rate = rate;
    return s;
}

// The tool's side of a remote port.
struct Port {
    explicit Port(const std::string& url) {
        std::uint32_t error = 0;
        dev = platform::OpenRfc2217Device(url, &error);
        EXPECT_TRUE(dev) << "open " << url << ": error " << error;
    }

    Bytes Read(std::size_t n, Micros timeout = 400 * kMs) {
        Bytes got;
        Micros deadline = Now() + timeout;
        std::uint8_t buf[256];
        while (got.size() < n) {
            const int r = dev->ReadSome(buf, std::min(n - got.size(), sizeof buf), deadline);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
            deadline = std::min(deadline, Now() + 200 * kMs);
        }
        return got;
    }

    Bytes Exchange(const Bytes& out, std::size_t n, Micros timeout = 400 * kMs) {
        EXPECT_EQ(dev->WriteSome(out.data(), out.size(), Now() + 2000 * kMs), static_cast<int>(out.size()));
        return Read(n, timeout);
    }

    void BreakSequence() {
        ASSERT_TRUE(dev->SetBreak(true));
        Sleep(250 * kMs);
        ASSERT_TRUE(dev->SetBreak(false));
        Sleep(250 * kMs);
        ASSERT_TRUE(dev->SetBreak(true));
        Sleep(1000 * kMs);
        ASSERT_TRUE(dev->SetBreak(false));
        Sleep(600 * kMs);
        ASSERT_TRUE(dev->Purge(true, true));
    }

    std::unique_ptr<platform::SerialDevice> dev;
};

// The server confirms what it serves; GetLine reports what it confirmed.
TEST(Rfc2217Client, LineSettingsAreWhatTheServerConfirmed) {
    SimProcess sim({"--listen", "127.0.0.1:0"});
    ASSERT_GT(sim.port(), 0) << sim.line();
    Port p(sim.url());
    ASSERT_TRUE(p.dev);
    platform::LineSettings s;
    ASSERT_TRUE(p.dev->GetLine(&s));
    EXPECT_EQ(s, At(9600));  // the port's settings when we came

    EXPECT_TRUE(p.dev->SetLine(At(57600)));
    ASSERT_TRUE(p.dev->GetLine(&s));
    EXPECT_EQ(s.baud_rate, 57600u);
    EXPECT_EQ(p.Exchange(B({0x00}), 1), B({0x00}));  // the firmware answers at that rate

    EXPECT_FALSE(p.dev->SetLine(At(12345)));  // not a rate the server serves
    ASSERT_TRUE(p.dev->GetLine(&s));
    EXPECT_EQ(s.baud_rate, 57600u);

    platform::LineSettings odd = At(38400);
    odd.data_bits = 7;
    odd.parity = platform::Parity::kEven;
    odd.stop_bits = platform::StopBits::kTwo;
    EXPECT_TRUE(p.dev->SetLine(odd));
    ASSERT_TRUE(p.dev->GetLine(&s));
    EXPECT_EQ(s, odd);

    platform::LineSettings hw = At(38400);
    hw.rts_cts = true;  // the line has no flow control
    EXPECT_FALSE(p.dev->SetLine(hw));
    ASSERT_TRUE(p.dev->GetLine(&s));
    EXPECT_FALSE(s.rts_cts);

    EXPECT_TRUE(p.dev->SetDtr(false));
    EXPECT_TRUE(p.dev->SetRts(true));
}

// A break through the server puts the DISPLAY CPU into boot mode; the
// low-rate write program (full of 0xFF bytes) is echoed exactly; a reply of
// 0xFF arrives as one byte; the line drops after block 2 (fault) and the
// flash is dumped once the CPU restarts, and again on SIGTERM.
TEST(Rfc2217Client, BreakBootModeFfBytesDropAndDump) {
    char dir_template[] = "/tmp/ampflash-sim-dump-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir_template));
    const std::string dir = dir_template;
    SimProcess sim({"--listen", "127.0.0.1:0", "--dump", dir, "--fault", "drop:display:2", "--time", "erase=100"});
    ASSERT_GT(sim.port(), 0) << sim.line();
    Port p(sim.url());
    ASSERT_TRUE(p.dev);
    ASSERT_TRUE(p.dev->SetLine(At(19200)));

    EXPECT_EQ(p.Exchange(B({0x55}), 1), Bytes{});  // the firmware knows no erase request
    p.BreakSequence();
    ASSERT_EQ(p.Exchange(B({0x00}), 1), B({0x00}));
    ASSERT_EQ(p.Exchange(B({0x55}), 1, 1000 * kMs), B({0xAA}));

    const Bytes image(LowRateWriteProgram, LowRateWriteProgram + kLowRateWriteProgramSize);
    ASSERT_GT(std::count(image.begin(), image.end(), 0xFF), 10);
    ASSERT_EQ(p.Exchange(B({0x02, 0xDA}), 2), B({0x02, 0xDA}));
    for (std::size_t at = 0; at < image.size(); at += 73) {
        const Bytes part(image.begin() + at, image.begin() + at + 73);
        ASSERT_EQ(p.Exchange(part, part.size(), 600 * kMs), part) << at;
    }
    ASSERT_EQ(p.Read(1), B({0xAA}));

    Bytes one(32, 0x00);
    one[31] = 0x01;  // negated sum 0xFF
    Bytes mixed(32, 0xFF);
    mixed[0] = 0x12;
    const Bytes blocks[] = {one, Bytes(32, 0xFF), mixed};
    const Bytes expect = B({0xFF, 0x20, NegatedSum(mixed)});
    for (int k = 0; k < 3; ++k) EXPECT_EQ(p.Exchange(blocks[k], 1), B({expect[k]})) << k;

    std::uint8_t b = 0;
    EXPECT_EQ(p.dev->ReadSome(&b, 1, Now() + 500 * kMs), -1);
    EXPECT_EQ(p.dev->WriteSome(&b, 1, Now() + 500 * kMs), -1);
    EXPECT_FALSE(p.dev->SetBreak(true));

    // 1.7 s after the last byte the watchdog restarts the CPU: the section is complete.
    Sleep(2500 * kMs);
    auto read_file = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    };
    Bytes display = read_file(dir + "/display.bin");
    ASSERT_EQ(display.size(), 256u * 1024);
    Bytes written = one;
    written.insert(written.end(), 32, 0xFF);
    written.insert(written.end(), mixed.begin(), mixed.end());
    EXPECT_TRUE(std::equal(written.begin(), written.end(), display.begin()));
    EXPECT_TRUE(std::all_of(display.begin() + 96, display.end(), [](std::uint8_t x) { return x == 0xFF; }));

    std::remove((dir + "/display.bin").c_str());
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    EXPECT_EQ(read_file(dir + "/display.bin").size(), 256u * 1024);
    EXPECT_EQ(read_file(dir + "/control.bin").size(), 256u * 1024);
    EXPECT_EQ(read_file(dir + "/decoder.bin").size(), 8u * 1024 * 1024);
    for (const char* f : {"display.bin", "control.bin", "decoder.bin"}) std::remove((dir + "/" + f).c_str());
    rmdir(dir.c_str());
}

// Bytes that reached us before a purge are gone; bytes after it are kept.
TEST(Rfc2217Client, PurgeDropsWhatArrivedBefore) {
    SimProcess sim({"--listen", "127.0.0.1:0"});
    Port p(sim.url());
    ASSERT_TRUE(p.dev);
    ASSERT_TRUE(p.dev->SetLine(At(57600)));
    const Bytes zeros(3, 0x00);
    ASSERT_EQ(p.dev->WriteSome(zeros.data(), zeros.size(), Now() + 1000 * kMs), 3);
    Sleep(100 * kMs);  // the three answers are on their way or here
    ASSERT_TRUE(p.dev->Purge(true, false));
    EXPECT_EQ(p.Read(1, 200 * kMs), Bytes{});
    EXPECT_EQ(p.Exchange(B({0x00}), 1), B({0x00}));
}

// Nothing listening, a malformed address, a server that is busy with another
// client; and a COM port that names a remote port.
TEST(Rfc2217Client, RefusedMalformedBusyAndComPortName) {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    const int free_port = ntohs(addr.sin_port);
    close(probe);  // nothing listens there now

    for (const std::string& target : {"//127.0.0.1:" + std::to_string(free_port), std::string("//127.0.0.1"),
                                     std::string("//:2217"), std::string("//127.0.0.1:99999"),
                                     std::string("//127.0.0.1:x"), std::string("")}) {
        std::uint32_t error = 0;
        EXPECT_FALSE(platform::OpenRfc2217Device(target, &error)) << target;
        EXPECT_EQ(error, ERROR_FILE_NOT_FOUND) << target;
    }

    SimProcess sim({"--listen", "127.0.0.1:0"});
    Port first(sim.url());
    ASSERT_TRUE(first.dev);
    std::uint32_t error = 0;
    EXPECT_FALSE(platform::OpenRfc2217Device(sim.url(), &error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    ASSERT_TRUE(first.dev->SetLine(At(38400)));
    EXPECT_EQ(first.Exchange(B({0x00}), 1), B({0x00}));
    first.dev.reset();

    ASSERT_EQ(setenv("AMPFLASH_COM2", ("rfc2217:" + sim.url()).c_str(), 1), 0);
    auto dev = platform::OpenSerialDevice("COM2", &error);
    unsetenv("AMPFLASH_COM2");
    ASSERT_TRUE(dev) << error;
    ASSERT_TRUE(dev->SetLine(At(9600)));
    const std::uint8_t zero = 0;
    ASSERT_EQ(dev->WriteSome(&zero, 1, Now() + 1000 * kMs), 1);
    std::uint8_t b = 0xEE;
    EXPECT_EQ(dev->ReadSome(&b, 1, Now() + 500 * kMs), 1);
    EXPECT_EQ(b, 0x00);
}

// A server busy with another client turns us away, and we ask again for a
// while: when it is free in time, the port opens and no failure is left for
// a front end to print under a later box.
TEST(Rfc2217Client, ABusyServerThatFreesInTimeLeavesNoFailure) {
    SimProcess sim({"--listen", "127.0.0.1:0"});
    ASSERT_GT(sim.port(), 0) << sim.line();
    auto first = std::make_unique<Port>(sim.url());
    ASSERT_TRUE(first->dev);
    std::thread leave([&first] {
        Sleep(300 * kMs);
        first.reset();
    });
    std::uint32_t error = 0;
    const Micros t = Now();
    auto dev = platform::OpenSerialDevice("rfc2217:" + sim.url(), &error);
    leave.join();
    ASSERT_TRUE(dev) << error;
    EXPECT_GE(Now() - t, 300 * kMs);  // it was turned away first
    const auto left = platform::TakePortFailure();
    EXPECT_FALSE(left) << left->reason;
}

int ConnectRaw(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Garbage, an unfinished sub-negotiation, a reset connection and a client that
// leaves in the middle of a break: the server keeps serving, and releases
// the break it was holding.
// A server that takes the connection and never says a word, behind
// rfc2217s://: the handshake ends at its own stated time-out, with a reason.
TEST(Rfc2217Client, ASilentServerBehindTlsEndsAtTheHandshakeTimeOut) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);  // connections complete in the backlog; none is accepted
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const Micros start = Now();
    std::uint32_t error = 0;
    EXPECT_FALSE(platform::OpenRfc2217sDevice("//127.0.0.1:" + std::to_string(ntohs(a.sin_port)), &error));
    const Micros took = Now() - start;
    close(fd);
    const auto f = platform::TakePortFailure();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, platform::PortFailureKind::kTlsRefused);
    EXPECT_EQ(f->reason, "no TLS handshake within 5 s");
    EXPECT_GE(took, platform::kPlainGreetingWait + platform::kTlsHandshakeTimeout);
    EXPECT_LT(took, platform::kPlainGreetingWait + platform::kTlsHandshakeTimeout + 1000 * kMs);
}

TEST(Rfc2217Server, SurvivesGarbageAndClientsThatLeave) {
    SimProcess sim({"--listen", "127.0.0.1:0"});
    ASSERT_GT(sim.port(), 0);

    {
        const int fd = ConnectRaw(sim.port());
        ASSERT_GE(fd, 0);
        std::mt19937 rng(1234);
        Bytes junk(64 * 1024);
        for (auto& x : junk) x = static_cast<std::uint8_t>(rng());
        // Runs of IAC commands with missing, long and broken sub-negotiations.
        const Bytes spice = B({255, 250, 44, 1, 0, 0, 255, 255, 255, 240, 255, 250, 44, 5, 5, 255, 240, 255, 250,
                               44, 12, 3, 255, 240, 255, 253, 3, 255, 251, 44, 255, 250, 44, 2});
        for (std::size_t at = 0; at + spice.size() < junk.size(); at += 4096)
            std::copy(spice.begin(), spice.end(), junk.begin() + static_cast<std::ptrdiff_t>(at));
        Bytes overlong = B({255, 250, 44, 1});
        overlong.insert(overlong.end(), 500, 0x41);
        junk.insert(junk.end(), overlong.begin(), overlong.end());
        ASSERT_EQ(send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
        Sleep(200 * kMs);
        linger lg{1, 0};  // leave with a reset, not a goodbye
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
    }
    {
        const int fd = ConnectRaw(sim.port());
        ASSERT_GE(fd, 0);
        const Bytes half = B({255, 251, 44, 255, 250, 44, 1, 0, 0});
        send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        close(fd);
    }
    Sleep(100 * kMs);
    {
        Port p(sim.url());
        ASSERT_TRUE(p.dev);
        ASSERT_TRUE(p.dev->SetLine(At(19200)));
        ASSERT_TRUE(p.dev->SetBreak(true));
        Sleep(300 * kMs);  // long enough to hold the DISPLAY CPU in reset
    }  // gone without ending the break
    Sleep(100 * kMs);

    Port p(sim.url());
    ASSERT_TRUE(p.dev);
    ASSERT_TRUE(p.dev->SetLine(At(19200)));
    // The break ended when its client left: the boot ROM listens and locks on.
    EXPECT_EQ(p.Exchange(B({0x00}), 1), B({0x00}));
    EXPECT_EQ(p.Exchange(B({0x55}), 1, 2000 * kMs), B({0xAA}));
    p.dev.reset();
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace amptest
