// The in-process line ("sim:<name>") as the platform serial layer sees it,
// and the simulated amplifier on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "platform/serial/serial_device.h"
#include "platform/win32/windows.h"
#include "tests/amplifier/sim_line.h"
#include "tests/rfc2217/sim_process.h"

namespace amptest {
namespace {

using amplifier::Amplifier;
using amplifier::ByteEnd;
using amplifier::Config;
using amplifier::LineRecord;

platform::LineSettings At(std::uint32_t rate) {
    platform::LineSettings s;
    s.baud_rate = rate;
    return s;
}

// A write returns when its bytes have left; a read returns at the arrival of
// the first byte, or exactly at its deadline on a silent line; a write whose
// deadline comes first sends only the bytes that fit.
TEST(SimDevice, ReadsAndWritesTakeLineTimeOnTheVirtualClock) {
    platform::ScopedVirtualClock vc(1'000'000);
    platform::VirtualClock& clock = vc.get();
    auto amp = std::make_shared<Amplifier>(Config{}, clock.Now());
    auto dev = amplifier::OpenSimDevice(amp);
    ASSERT_TRUE(dev->SetLine(At(57600)));

    const Micros t0 = clock.Now();
    const std::uint8_t zero = 0;
    ASSERT_EQ(dev->WriteSome(&zero, 1, t0 + kSecond), 1);
    EXPECT_EQ(clock.Now(), t0 + 174);
    std::uint8_t b = 0xEE;
    ASSERT_EQ(dev->ReadSome(&b, 1, t0 + kSecond), 1);
    EXPECT_EQ(b, 0x00);
    EXPECT_EQ(clock.Now(), t0 + 174 + 1000 + 174);  // the firmware answers 1 ms after the byte

    const Micros t1 = clock.Now();
    EXPECT_EQ(dev->ReadSome(&b, 1, t1 + 205 * kMs), 0);
    EXPECT_EQ(clock.Now(), t1 + 205 * kMs);

    const std::uint8_t zeros[32] = {};
    const Micros t2 = clock.Now();
    EXPECT_EQ(dev->WriteSome(zeros, 32, t2 + 1000), 5);  // the sixth byte would end at +1042
    EXPECT_EQ(clock.Now(), t2 + ByteEnd(0, 4, 57600));

    // The five zeros were answered; a purge drops the answers received so far.
    clock.Advance(50 * kMs);
    ASSERT_TRUE(dev->Purge(true, true));
    EXPECT_EQ(dev->ReadSome(&b, 1, clock.Now() + 10 * kMs), 0);

    dev.reset();  // closing the port drops DTR and RTS
    ASSERT_GE(amp->transcript().size(), 2u);
    const LineRecord& rts = amp->transcript().back();
    const LineRecord& dtr = amp->transcript()[amp->transcript().size() - 2];
    EXPECT_EQ(dtr.kind, LineRecord::Kind::kDtr);
    EXPECT_FALSE(dtr.on);
    EXPECT_EQ(rts.kind, LineRecord::Kind::kRts);
    EXPECT_FALSE(rts.on);
}

// "sim:<name>" behind a COM port name reaches the amplifier of that name; the
// port is held exclusively until it is closed.
TEST(SimDevice, NamedAmplifiersBehindComPorts) {
    platform::ScopedVirtualClock vc;
    amplifier::RegisterSimScheme();
    amplifier::ForgetSimAmplifiers();
    auto mine = std::make_shared<Amplifier>(Config{}, 0);
    amplifier::SetSimAmplifier("bench", mine);
    ASSERT_EQ(setenv("AMPFLASH_COM3", "sim:bench", 1), 0);

    std::uint32_t error = 0;
    auto dev = platform::OpenSerialDevice("COM3", &error);
    ASSERT_TRUE(dev);
    ASSERT_TRUE(dev->SetLine(At(19200)));
    const std::uint8_t x = 0x42;
    ASSERT_EQ(dev->WriteSome(&x, 1, vc.get().Now() + kSecond), 1);
    EXPECT_EQ(mine->BytesToAmp(), B({0x42}));
    EXPECT_EQ(amplifier::SimAmplifier("bench"), mine);

    EXPECT_FALSE(platform::OpenSerialDevice("COM3", &error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    dev.reset();
    EXPECT_TRUE(platform::OpenSerialDevice("COM3", &error));

    // A name nobody set up gets a fresh amplifier of its own.
    auto other = platform::OpenSerialDevice("sim:fresh", &error);
    ASSERT_TRUE(other);
    EXPECT_NE(amplifier::SimAmplifier("fresh"), mine);
    unsetenv("AMPFLASH_COM3");
    amplifier::ForgetSimAmplifiers();
}

// On the real clock the device sleeps until the amplifier's events: the
// erase answer comes after the erase time (300 ms here), within 10 %.
TEST(SimDevice, RealClockTimingWithinTenPercent) {
    Config c;
    c.timing.flash_erase = 300 * kMs;
    auto amp = std::make_shared<Amplifier>(c, platform::clock().Now());
    auto dev = amplifier::OpenSimDevice(amp);
    ASSERT_TRUE(dev->SetLine(At(19200)));
    auto& clock = platform::clock();
    ASSERT_TRUE(dev->SetBreak(true));
    clock.SleepFor(150 * kMs);
    ASSERT_TRUE(dev->SetBreak(false));
    clock.SleepFor(20 * kMs);

    std::uint8_t b = 0x00;
    ASSERT_EQ(dev->WriteSome(&b, 1, clock.Now() + kSecond), 1);
    ASSERT_EQ(dev->ReadSome(&b, 1, clock.Now() + kSecond), 1);
    ASSERT_EQ(b, 0x00);

    b = 0x55;
    const Micros start = clock.Now();
    ASSERT_EQ(dev->WriteSome(&b, 1, start + kSecond), 1);
    ASSERT_EQ(dev->ReadSome(&b, 1, start + 2 * kSecond), 1);
    const Micros elapsed = clock.Now() - start;
    EXPECT_EQ(b, 0xAA);
    const Micros expected = 521 + 300 * kMs + 521;
    EXPECT_GE(elapsed, expected - expected / 10);
    EXPECT_LE(elapsed, expected + expected / 10);
}

// ampflash-sim --pty: the firmware's exchanges through a real pseudo-terminal,
// the rate taken from what the other side sets on the slave.
TEST(PtyTransport, ControlPathThroughAPseudoTerminal) {
    SimProcess sim({"--pty"});
    const std::string path = sim.pty_path();
    ASSERT_FALSE(path.empty()) << sim.line();
    std::uint32_t error = 0;
    auto dev = platform::OpenSerialDevice(path, &error);
    ASSERT_TRUE(dev) << error;
    auto& clock = platform::clock();
    auto exchange = [&](const Bytes& out, std::size_t n) {
        EXPECT_EQ(dev->WriteSome(out.data(), out.size(), clock.Now() + kSecond), static_cast<int>(out.size()));
        Bytes got;
        const Micros deadline = clock.Now() + 400 * kMs;
        std::uint8_t buf[16];
        while (got.size() < n) {
            const int r = dev->ReadSome(buf, std::min(n - got.size(), sizeof buf), deadline);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    };
    ASSERT_TRUE(dev->SetLine(At(57600)));
    ASSERT_TRUE(dev->Purge(true, true));
    EXPECT_EQ(exchange(B({0x00}), 1), B({0x00}));
    EXPECT_EQ(exchange(Text("WriteCont\n"), 5), Text("DISP\n"));
    // The line now reaches the CONTROL CPU in boot mode: silent at 57600,
    // locked on at 19200.
    EXPECT_EQ(exchange(B({0x00}), 1), Bytes{});
    ASSERT_TRUE(dev->SetLine(At(19200)));
    EXPECT_EQ(exchange(B({0x00}), 1), B({0x00}));
    // The tool closes and reopens its port between steps.
    dev.reset();
    dev = platform::OpenSerialDevice(path, &error);
    ASSERT_TRUE(dev) << error;
    ASSERT_TRUE(dev->SetLine(At(19200)));
    EXPECT_EQ(exchange(B({0x00}), 1), B({0x00}));
    dev.reset();
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace amptest
