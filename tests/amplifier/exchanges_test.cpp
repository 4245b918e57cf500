// The simulated amplifier against each exchange of an update, with exact
// bytes and times on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/amplifier/sim_line.h"

namespace amptest {
namespace {

using amplifier::Amplifier;
using amplifier::ByteEnd;
using amplifier::ByteTime;
using amplifier::Config;
using amplifier::CpuState;
using amplifier::DecoderState;
using amplifier::LineRecord;
using amplifier::Relay;
using amplifier::Target;

platform::LineSettings At(std::uint32_t rate) {
    platform::LineSettings s;
    s.baud_rate = rate;
    return s;
}

// The time of the last byte the host sent, as the amplifier took it.
Micros LastByteToAmp(const Amplifier& amp) {
    for (auto it = amp.transcript().rbegin(); it != amp.transcript().rend(); ++it)
        if (it->kind == LineRecord::Kind::kToAmp) return it->time;
    return -1;
}

// When the watchdog last reset a CPU, from the transcript; -1 if it did not.
Micros WatchdogResetTime(const Amplifier& amp) {
    Micros at = -1;
    for (const LineRecord& r : amp.transcript())
        if (r.kind == LineRecord::Kind::kEvent && r.what == amplifier::Happening::kWatchdogReset) at = r.time;
    return at;
}

// The write program's longest way from a byte's arrival to the watchdog feed
// that follows it (its receive loop and the feed routine: some 30 states).
constexpr Micros kFeedTime = 10;

TEST(LineTiming, ByteTimesBurstsAndBitRateRegister) {
    struct Row {
        std::uint32_t rate;
        Micros byte;
        Micros block;  // 32 bytes back to back
    };
    for (const Row& r : {Row{9600, 1042, 33334}, Row{19200, 521, 16667}, Row{38400, 261, 8334}, Row{57600, 174, 5556}}) {
        EXPECT_EQ(ByteTime(r.rate), r.byte) << r.rate;
        EXPECT_EQ(ByteEnd(1000, 31, r.rate), 1000 + r.block) << r.rate;
    }
    struct Brr {
        std::uint8_t n;
        std::uint32_t rate;
    };
    // 10 gives 55855 bps, 3 % below 57600, which the tool's port meets.
    for (const Brr& b : {Brr{10, 57600}, Brr{15, 38400}, Brr{31, 19200}, Brr{63, 9600}, Brr{5, 102400}, Brr{0, 614400}})
        EXPECT_EQ(amplifier::RateForBitRateRegister(b.n), b.rate) << int(b.n);
}

// The break resets the DISPLAY CPU into its boot ROM, which locks on to a
// 0x00 at 19200 bps or less and answers it; above 19200 it stays silent.
TEST(BootRom, LocksOnToZeroOnlyUpTo19200) {
    for (std::uint32_t rate : {9600u, 19200u, 38400u, 57600u}) {
        SCOPED_TRACE(rate);
        Amplifier amp({}, 0);
        amp.SetHostLine(0, At(rate));
        amp.SetBreak(0, true);
        amp.SetBreak(250 * kMs, false);
        amp.SetBreak(500 * kMs, true);
        amp.SetBreak(1500 * kMs, false);
        amp.AdvanceTo(2100 * kMs);
        ASSERT_EQ(amp.State(Target::kDisplay), CpuState::kBootAdjust);
        // The DISPLAY CPU restarted the CONTROL CPU, whose firmware is starting.
        EXPECT_EQ(amp.State(Target::kControl), CpuState::kReset);

        const std::uint8_t zero = 0;
        const Micros sent = 2100 * kMs;
        const Micros arrived = amp.HostSend(sent, &zero, 1);
        EXPECT_EQ(arrived, sent + ByteTime(rate));
        amp.AdvanceTo(sent + 20 * kMs);
        if (rate <= 19200) {
            EXPECT_EQ(amp.BytesToHost(), B({0x00}));
            EXPECT_EQ(amp.TimesToHost(), std::vector<Micros>{arrived + amplifier::Timing{}.boot_reply + ByteTime(rate)});
            EXPECT_EQ(amp.State(Target::kDisplay), CpuState::kBootReady);
            EXPECT_EQ(amp.ChannelRate(Target::kDisplay), rate);
        } else {
            EXPECT_TRUE(amp.BytesToHost().empty());
            EXPECT_EQ(amp.State(Target::kDisplay), CpuState::kBootAdjust);
        }
    }
}

// Without a (long enough) break the running firmware answers a 0x00 at any of
// the tool's rates, 1 ms after it has the byte, at that rate.
TEST(Firmware, AnswersZeroAtTheRateUsed) {
    const Micros reply = amplifier::Timing{}.firmware_reply;
    for (std::uint32_t rate : {9600u, 19200u, 38400u, 57600u, 115200u}) {
        SCOPED_TRACE(rate);
        Amplifier amp({}, 0);
        amp.SetHostLine(0, At(rate));
        amp.SetBreak(0, true);  // 50 ms: too short to reset anything
        amp.SetBreak(50 * kMs, false);
        const std::uint8_t zero = 0;
        const Micros arrived = amp.HostSend(100 * kMs, &zero, 1);
        amp.AdvanceTo(200 * kMs);
        if (rate == 115200) {  // not a rate the firmware knows
            EXPECT_TRUE(amp.BytesToHost().empty());
            continue;
        }
        EXPECT_EQ(amp.State(Target::kDisplay), CpuState::kFirmware);
        EXPECT_EQ(amp.BytesToHost(), B({0x00}));
        EXPECT_EQ(amp.TimesToHost(), std::vector<Micros>{arrived + reply + ByteTime(rate)});
    }
}

TEST(BootRom, EraseAnswersAfterTheEraseTime) {
    platform::ScopedVirtualClock vc;
    Line l(vc.get());
    l.Rate(19200);
    l.BreakSequence();
    ASSERT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
    const Micros sent = l.Now();
    ASSERT_EQ(l.Exchange(B({0x55}), 1, 5 * kSecond), B({0xAA}));
    EXPECT_EQ(l.amp->TimesToHost().back(), sent + 521 + amplifier::Timing{}.flash_erase + 521);
    auto f = l.amp->Flash(Target::kDisplay);
    EXPECT_TRUE(std::all_of(f.begin(), f.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kBootSize);
}

// After the upload the CPU runs what it received: the high-rate program moves
// the channel to the rate of its byte 43, the low-rate one keeps the boot
// rate. (Images with faults in them: BrokenImages below.)
TEST(BootRom, RunsTheUploadedWriteProgram) {
    struct Row {
        const char* what;
        std::uint32_t boot;
        Bytes image;
        std::uint32_t rate;
    };
    Bytes high_1f = WriteProgramFor(38400);
    high_1f[kBitRateByteOffset] = 0x1F;
    const Row rows[] = {
        {"high, 57600", 19200, WriteProgramFor(57600), 57600},
        {"high, 38400", 19200, WriteProgramFor(38400), 38400},
        {"high, N=31", 19200, high_1f, 19200},
        {"low, 19200", 19200, WriteProgramFor(19200), 19200},
        {"low, 9600", 9600, WriteProgramFor(9600), 9600},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        platform::ScopedVirtualClock vc;
        Line l(vc.get());
        l.BootAndLoad(r.boot, r.image, true);
        l.clock().Advance(1 * kMs);
        l.amp->AdvanceTo(l.Now());
        EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kWriteProgram);
        EXPECT_EQ(l.amp->ChannelRate(Target::kDisplay), r.rate);
        // The line carried the size echo, every image byte and the closing 0xAA.
        Bytes expect = B({0x00, 0xAA, static_cast<int>(r.image.size() >> 8), static_cast<int>(r.image.size() & 0xFF)});
        expect.insert(expect.end(), r.image.begin(), r.image.end());
        expect.push_back(0xAA);
        EXPECT_EQ(l.amp->BytesToHost(), expect);
        // A block at the program's rate is answered.
        l.Rate(r.rate);
        EXPECT_EQ(l.Exchange(Bytes(32, 0x00), 1), B({0x00}));
    }
}

// The DISPLAY sequence at each selected rate: the section lands in flash
// from address 0, and 255 to 256 watchdog counts (1.700 s to 1.707 s) after
// the last byte the watchdog restarts the CPU into its new firmware, which
// answers 2.5 s later.
TEST(DisplaySequence, SectionProgrammedThenWatchdogRestart) {
    for (std::uint32_t rate : {57600u, 38400u, 19200u, 9600u}) {
        SCOPED_TRACE(rate);
        platform::ScopedVirtualClock vc;
        Line l(vc.get());
        l.BootAndLoad(std::min(rate, 19200u), WriteProgramFor(rate), true);
        l.Reopen(rate);
        const Bytes data = Section(100);
        EXPECT_EQ(l.SendSection(data), Line::ExpectedReplies(data));
        Bytes expect(amplifier::kCpuFlashSize, 0xFF);
        std::copy(data.begin(), data.end(), expect.begin());
        auto f = l.amp->Flash(Target::kDisplay);
        EXPECT_TRUE(std::equal(f.begin(), f.end(), expect.begin()));

        const amplifier::Timing t;
        const Micros last = LastByteToAmp(*l.amp);
        l.amp->AdvanceTo(last + t.watchdog * 255 / 256 - 1);
        EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kWriteProgram);
        EXPECT_EQ(l.amp->SectionsEnded(Target::kDisplay), 0);
        l.amp->AdvanceTo(last + kFeedTime + t.watchdog);
        EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kReset);
        EXPECT_EQ(l.amp->SectionsEnded(Target::kDisplay), 1);
        const Micros reset = WatchdogResetTime(*l.amp);
        EXPECT_GE(reset, last + t.watchdog * 255 / 256);
        l.amp->AdvanceTo(reset + t.firmware_start);
        EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kFirmware);
        l.clock().AdvanceTo(reset + t.firmware_start);
        EXPECT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
    }
}

// A whole update of the three targets, with the tool's 8 s and 5 s pauses:
// each restart and firmware start-up fits the pause before the next target.
TEST(UpdateRun, AllThreeTargetsWithThePauses) {
    for (std::uint32_t rate : {57600u, 9600u}) {
        SCOPED_TRACE(rate);
        platform::ScopedVirtualClock vc;
        Line l(vc.get());
        const std::uint32_t boot = std::min(rate, 19200u);
        const Bytes display = Section(1000, 1), control = Section(2000, 2), decoder = Section(3000, 3);

        l.BootAndLoad(boot, WriteProgramFor(rate), true);
        l.Reopen(rate);
        ASSERT_EQ(l.SendSection(display), Line::ExpectedReplies(display));
        l.clock().Advance(8 * kSecond);

        l.Reopen(rate);
        ASSERT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
        ASSERT_EQ(l.Exchange(Text("WriteCont\n"), 5), Text("DISP\n"));
        EXPECT_EQ(l.amp->relay(), Relay::kToControlBoot);
        l.BootAndLoad(boot, WriteProgramFor(rate), false);
        l.Reopen(rate);
        ASSERT_EQ(l.SendSection(control), Line::ExpectedReplies(control));
        l.clock().Advance(5 * kSecond);

        l.Reopen(rate);
        ASSERT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
        ASSERT_EQ(l.Exchange(Text("WriteFlash\n"), 5), Text("DISP\n"));
        EXPECT_EQ(l.amp->relay(), Relay::kToControlFirmware);
        l.Reopen(rate);
        ASSERT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
        ASSERT_EQ(l.Exchange(Text("WriteFlash\n"), 5), Text("CONT\n"));
        const Micros asked = l.Now();
        ASSERT_EQ(l.Read(3, 21 * kSecond), B({0xAA, 0x00, 0x80}));
        // The erase of 8 s starts once "CONT\n" has left (when the read of it
        // returned); the three bytes follow back to back.
        EXPECT_EQ(l.amp->TimesToHost().back(), asked + 8 * kSecond + ByteEnd(0, 2, rate));
        l.Reopen(rate);
        ASSERT_EQ(l.SendSection(decoder), Line::ExpectedReplies(decoder));

        l.clock().Advance(3 * kSecond);
        l.amp->AdvanceTo(l.Now());
        EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, display.size()), display);
        EXPECT_EQ(FlashPrefix(*l.amp, Target::kControl, control.size()), control);
        EXPECT_EQ(FlashPrefix(*l.amp, Target::kDecoder, decoder.size()), decoder);
        EXPECT_EQ(l.amp->Flash(Target::kDecoder)[decoder.size() + 100], 0xFF);  // erased behind the section
        for (Target t : {Target::kDisplay, Target::kControl, Target::kDecoder})
            EXPECT_EQ(l.amp->SectionsEnded(t), 1) << updatefile::TargetOption(t);
        EXPECT_EQ(l.amp->relay(), Relay::kNone);
        EXPECT_EQ(l.amp->decoder_state(), DecoderState::kIdle);
        EXPECT_EQ(l.amp->State(Target::kControl), CpuState::kFirmware);
    }
}

// A section longer than the CPU's flash: the unit beyond the end cannot be
// programmed, which shows in the reply to the block after it.
TEST(WriteProgram, SectionBeyondTheFlashIsRefused) {
    platform::ScopedVirtualClock vc;
    Line l(vc.get());
    l.BootAndLoad(19200, WriteProgramFor(57600), true);
    l.Rate(57600);
    const Bytes data = Section(amplifier::kCpuFlashSize + 32);
    const Bytes replies = l.SendSection(data);
    const Bytes expect = Line::ExpectedReplies(data);
    ASSERT_EQ(replies.size(), expect.size());
    const std::size_t beyond = amplifier::kCpuFlashSize / 32;
    EXPECT_TRUE(std::equal(replies.begin(), replies.begin() + beyond + 1, expect.begin()));
    EXPECT_EQ(replies.back(), static_cast<std::uint8_t>(~expect.back()));
    EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, amplifier::kCpuFlashSize),
              Bytes(data.begin(), data.begin() + amplifier::kCpuFlashSize));
}

// Sections that fill a memory exactly: the closing all-0xFF block lies beyond
// the end and is still acknowledged (the write program answers before it
// programs; the decoder firmware has nothing to program for 0xFF).
TEST(WriteProgram, SectionsFillingTheWholeMemory) {
    platform::ScopedVirtualClock vc;
    Config c;
    c.transcript_limit = 0;
    Line l(vc.get(), c);
    l.BootAndLoad(19200, WriteProgramFor(57600), true);
    l.Reopen(57600);
    const Bytes cpu = Section(amplifier::kCpuFlashSize, 5);
    EXPECT_EQ(l.SendSection(cpu), Line::ExpectedReplies(cpu));
    EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, cpu.size()), cpu);

    l.clock().Advance(8 * kSecond);
    l.Reopen(57600);
    ASSERT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
    ASSERT_EQ(l.Exchange(Text("WriteFlash\n"), 5), Text("DISP\n"));
    ASSERT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
    ASSERT_EQ(l.Exchange(Text("WriteFlash\n"), 5), Text("CONT\n"));
    ASSERT_EQ(l.Read(3, 21 * kSecond), B({0xAA, 0x00, 0x80}));
    const Bytes decoder = Section(amplifier::kDecoderFlashSize, 6);
    EXPECT_EQ(l.SendSection(decoder), Line::ExpectedReplies(decoder));
    EXPECT_EQ(FlashPrefix(*l.amp, Target::kDecoder, decoder.size()), decoder);
}

// A break while the write program runs restarts the CPU within one watchdog
// count of the program seeing it (a frame of zeros without its stop bit, one
// frame time after the line went low); the tool's next run then finds the
// boot ROM and rewrites the flash.
TEST(WriteProgram, BreakRestartsTheCpuForTheNextRun) {
    platform::ScopedVirtualClock vc;
    Line l(vc.get());
    l.BootAndLoad(19200, WriteProgramFor(57600), true);
    l.Rate(57600);
    ASSERT_EQ(l.SendSection(Section(64, 1)).size(), 3u);

    l.Rate(19200);
    const Micros start = l.Now();
    l.dev->SetBreak(true);
    const Micros seen = start + ByteTime(57600);
    l.amp->AdvanceTo(seen);
    EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kWriteProgram);
    const Micros one_count = (amplifier::Timing{}.watchdog + 255) / 256;
    l.amp->AdvanceTo(seen + kFeedTime + one_count);
    EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kReset);
    const Micros reset = WatchdogResetTime(*l.amp);
    EXPECT_GT(reset, seen);
    EXPECT_LE(reset, seen + kFeedTime + one_count);
    l.dev->SetBreak(false);

    const Bytes second = Section(64, 2);
    l.BootAndLoad(19200, WriteProgramFor(57600), true);
    l.Rate(57600);
    EXPECT_EQ(l.SendSection(second), Line::ExpectedReplies(second));
    EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, 64), second);
}

// A CPU with a blank flash runs no firmware, but its boot ROM still works.
TEST(Firmware, BlankFlashIsSilentButBootModeStillWorks) {
    platform::ScopedVirtualClock vc;
    Config c;
    c.display_flash = Bytes{};
    Line l(vc.get(), c);
    l.Rate(19200);
    EXPECT_EQ(l.Exchange(B({0x00}), 1), Bytes{});
    EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kHung);
    l.BootAndLoad(19200, WriteProgramFor(19200), true);
    EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kWriteProgram);
}

// ---- Rates that do not match ----

// The tool forgets to reopen the port at the full rate after loading the
// high-rate program: the program's channel takes each byte as a framing
// error (one whose garbage reads 0x00 even as a break), so it never answers
// and, having failed, never programs or answers right afterwards.
TEST(Garbling, BlocksAtTheBootRateFailAgainstTheHighRateProgram) {
    platform::ScopedVirtualClock vc;
    Line l(vc.get());
    l.BootAndLoad(19200, WriteProgramFor(57600), true);
    const Bytes block = Section(32);
    EXPECT_EQ(l.Exchange(block, 1), Bytes{});
    l.Rate(57600);
    const Bytes reply = l.Exchange(block, 1);
    EXPECT_NE(reply, B({NegatedSum(block)}));
    EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, 32), Bytes(32, 0xFF));
}

// A reply sent at 57600 to a host that listens at 38400 arrives garbled,
// the same garbage for the same seed; a 0x55 at 9600 to a boot ROM locked
// at 19200 is not an erase request.
TEST(Garbling, BothDirectionsDeterministicForASeed) {
    auto garbled_reply = [](std::uint64_t seed) {
        platform::ScopedVirtualClock vc;
        Config c;
        c.seed = seed;
        Line l(vc.get(), c);
        l.Rate(57600);
        l.Send(B({0x00}));
        l.Rate(38400);  // before the answer arrives
        const Bytes got = l.Read(1);
        const LineRecord& r = l.amp->transcript().back();
        EXPECT_EQ(r.kind, LineRecord::Kind::kToHost);
        EXPECT_TRUE(r.garbled);
        EXPECT_EQ(r.sent, 0x00);
        return got;
    };
    const Bytes a = garbled_reply(7);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(a[0], 0x00);
    EXPECT_EQ(garbled_reply(7), a);

    platform::ScopedVirtualClock vc;
    Line l(vc.get());
    l.Rate(19200);
    l.BreakSequence();
    ASSERT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
    l.Rate(9600);
    EXPECT_EQ(l.Exchange(B({0x55}), 1, 3 * kSecond), Bytes{});
    EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kBootReady);
}

// ---- Faults by position ----

enum class Step { kAdjust, kErase, kSizeEcho, kUploadBlock, kFinal, kDisplayName, kControlName, kDecoderErased, kBlockReply };

// Runs the nominal exchanges up to `step` and returns what the host received
// at that step. `n`: the upload block or the data block.
Bytes RunTo(Line& l, Step step, int n = 0) {
    const Bytes image = WriteProgramFor(57600);
    if (step == Step::kDisplayName || step == Step::kControlName || step == Step::kDecoderErased) {
        l.Rate(57600);
        l.Exchange(B({0x00}), 1);
        Bytes r = l.Exchange(Text("WriteFlash\n"), 5);
        if (step == Step::kDisplayName) return r;
        l.Exchange(B({0x00}), 1);
        r = l.Exchange(Text("WriteFlash\n"), 5);
        if (step == Step::kControlName) return r;
        return l.Read(3, 25 * kSecond);
    }
    l.Rate(19200);
    l.BreakSequence();
    Bytes r = l.Exchange(B({0x00}), 1);
    if (step == Step::kAdjust) return r;
    r = l.Exchange(B({0x55}), 1, 5 * kSecond);
    if (step == Step::kErase) return r;
    r = l.Exchange(B({0x02, 0xE2}), 2);
    if (step == Step::kSizeEcho) return r;
    for (std::size_t at = 0, k = 0; at < image.size(); at += 73, ++k) {
        const Bytes part(image.begin() + at, image.begin() + std::min(image.size(), at + 73));
        r = l.Exchange(part, part.size(), 600 * kMs);
        if (step == Step::kUploadBlock && static_cast<int>(k) == n) return r;
    }
    r = l.Read(1);
    if (step == Step::kFinal) return r;
    l.Rate(57600);
    const Bytes data = Section(256);
    for (int k = 0;; ++k) {
        const Bytes block(data.begin() + 32 * k, data.begin() + 32 * (k + 1));
        r = l.Exchange(block, 1);
        if (k == n) return r;
    }
}

TEST(Faults, EachChangesItsReplyAsTheToolSeesIt) {
    const Bytes image = WriteProgramFor(57600);
    const Bytes section = Section(256);
    const Bytes block2(section.begin() + 64, section.begin() + 96);
    Bytes echo0(image.begin(), image.begin() + 73);
    echo0[43] = 0x0F;
    Bytes echo1_short(image.begin() + 73, image.begin() + 146);
    echo1_short.erase(echo1_short.begin() + (80 - 73));
    struct Row {
        const char* fault;
        Step step;
        int n;
        Bytes expect;
    };
    const Row rows[] = {
        {"silent:display:bitrate", Step::kAdjust, 0, {}},
        {"wrong:display:bitrate", Step::kAdjust, 0, B({0x80})},
        {"slow:display=400", Step::kAdjust, 0, {}},  // later than the 300 ms read
        {"fail:display", Step::kErase, 0, B({0xFF})},
        {"wrong:display:erase", Step::kErase, 0, B({0x00})},
        {"silent:display:erase", Step::kErase, 0, {}},
        {"wrong:display:size-echo", Step::kSizeEcho, 0, B({0xE2, 0x02})},
        {"short:display:size-echo", Step::kSizeEcho, 0, B({0x02})},
        {"wrong:display:echo:43=0x0F", Step::kUploadBlock, 0, echo0},
        {"short:display:echo:80", Step::kUploadBlock, 1, echo1_short},
        {"wrong:display:final", Step::kFinal, 0, B({0xFF})},
        {"silent:display:final", Step::kFinal, 0, {}},
        {"wrong:display:name", Step::kDisplayName, 0, Text("CONT\n")},
        {"lower:display:name", Step::kDisplayName, 0, Text("disp\n")},
        {"split:display:name", Step::kDisplayName, 0, Text("D")},  // the rest comes 300 ms later
        {"short:control:name", Step::kControlName, 0, Text("CONT")},
        {"wrong:control:name", Step::kControlName, 0, Text("DISP\n")},
        {"wrong:decoder:decoder-erase", Step::kDecoderErased, 0, B({0x55, 0x00, 0x80})},
        {"late:decoder:decoder-erase=30000", Step::kDecoderErased, 0, {}},  // after the tool's 21.5 s
        {"wrong:display:checksum:2", Step::kBlockReply, 2, B({static_cast<std::uint8_t>(~NegatedSum(block2))})},
        {"silent:display:checksum:2", Step::kBlockReply, 2, {}},
        {"silent:display:checksum:1", Step::kBlockReply, 2, B({NegatedSum(block2)})},  // only block 1
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fault);
        std::string error;
        auto f = amplifier::ParseFault(r.fault, &error);
        ASSERT_TRUE(f) << error;
        platform::ScopedVirtualClock vc;
        Config c;
        c.faults = {*f};
        Line l(vc.get(), c);
        EXPECT_EQ(RunTo(l, r.step, r.n), r.expect);
        if (f->kind == amplifier::FaultKind::kEraseFails) {  // the flash keeps what it held
            EXPECT_NE(FlashPrefix(*l.amp, Target::kDisplay, 16), Bytes(16, 0xFF));
        }
    }
}

// A fault on the n-th occurrence only: the first 0x00 goes unanswered, the
// second is answered, as a lost reply on a real line.
TEST(Faults, IndexSelectsTheOccurrence) {
    platform::ScopedVirtualClock vc;
    Config c;
    c.faults = {*amplifier::ParseFault("silent:display:bitrate:0", nullptr)};
    Line l(vc.get(), c);
    l.Rate(19200);
    l.BreakSequence();
    EXPECT_EQ(l.Exchange(B({0x00}), 1), Bytes{});
    EXPECT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
    EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kBootReady);
}

// The line drops once the reply to block 1 has left: the host's device fails
// from then on, and a port opened afterwards works (the amplifier goes on).
TEST(Faults, DropAfterBlock) {
    platform::ScopedVirtualClock vc;
    Config c;
    c.faults = {*amplifier::ParseFault("drop:display:1", nullptr)};
    Line l(vc.get(), c);
    ASSERT_EQ(RunTo(l, Step::kBlockReply, 1).size(), 1u);
    std::uint8_t buf[32] = {};
    EXPECT_EQ(l.dev->ReadSome(buf, 1, l.Now() + 100 * kMs), -1);
    EXPECT_EQ(l.dev->WriteSome(buf, 32, l.Now() + 100 * kMs), -1);
    l.dev.reset();
    l.dev = amplifier::OpenSimDevice(l.amp);
    l.clock().Advance(5 * kSecond);  // the watchdog restarts the CPU; its firmware starts
    l.Rate(57600);
    EXPECT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
    EXPECT_EQ(l.amp->SectionsEnded(Target::kDisplay), 1);
    const Bytes section = Section(256);
    EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, 64), Bytes(section.begin(), section.begin() + 64));
}

TEST(Faults, ParsedFromTheCommandLine) {
    struct Good {
        const char* text;
        amplifier::FaultKind kind;
        Target target;
        amplifier::Exchange exchange;
        int index;
        int param;
    };
    using amplifier::Exchange;
    using amplifier::FaultKind;
    const Good good[] = {
        {"silent:display:bitrate", FaultKind::kSilent, Target::kDisplay, Exchange::kBitRate, 0, -1},
        {"wrong:control:checksum:12=0x20", FaultKind::kWrong, Target::kControl, Exchange::kChecksum, 12, 0x20},
        {"split:decoder:decoder-erase:*=500", FaultKind::kSplit, Target::kDecoder, Exchange::kDecoderErase,
         amplifier::kEvery, 500},
        {"fail:control:1", FaultKind::kEraseFails, Target::kControl, Exchange::kErase, 1, -1},
        {"drop:decoder:99", FaultKind::kDrop, Target::kDecoder, Exchange::kChecksum, 99, -1},
        {"slow:display=250", FaultKind::kSlow, Target::kDisplay, Exchange::kBitRate, 0, 250},
        {"framing:control:40", FaultKind::kFraming, Target::kControl, Exchange::kBitRate, 40, -1},
        {"weak:display:*", FaultKind::kWeakUnit, Target::kDisplay, Exchange::kBitRate, amplifier::kEvery,
         amplifier::kDefaultWeakPulses},
        {"weak:display:7=40", FaultKind::kWeakUnit, Target::kDisplay, Exchange::kBitRate, 7, 40},
        {"fwe-low:control", FaultKind::kFweLow, Target::kControl, Exchange::kBitRate, 0, -1},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.text);
        std::string error;
        auto f = amplifier::ParseFault(g.text, &error);
        ASSERT_TRUE(f) << error;
        EXPECT_EQ(f->kind, g.kind);
        EXPECT_EQ(f->target, g.target);
        EXPECT_EQ(f->exchange, g.exchange);
        EXPECT_EQ(f->index, g.index);
        EXPECT_EQ(f->param, g.param);
    }
    for (const char* bad : {"", "silent", "silent:display", "silent:cpu:bitrate", "silent:display:nothing",
                            "silent:display:bitrate:x", "silent:display:bitrate:-1", "wrong:display:echo:1=",
                            "drop:display", "fail:decoder", "slow:display:name=5", "boom:display:bitrate",
                            "silent:display:bitrate:1:2", "framing:decoder", "weak:display:1:2",
                            "fwe-low:decoder:0", "weak:control:x"}) {
        std::string error;
        EXPECT_FALSE(amplifier::ParseFault(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

}  // namespace
}  // namespace amptest
