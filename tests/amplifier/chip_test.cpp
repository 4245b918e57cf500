// The simulated CPUs are as strict as the chip: after the upload they execute
// what they received, their serial channel has one receive register, their
// flash takes its pulses. Broken images fail on the line as they would on the
// amplifier; so do pipelined blocks, a streamed upload, and the faults only
// an executing CPU can show.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/amplifier/sim_line.h"

namespace amptest {
namespace {

using amplifier::ByteTime;
using amplifier::Config;
using amplifier::CpuState;
using amplifier::Happening;
using amplifier::LineRecord;
using amplifier::Target;

bool Happened(const amplifier::Amplifier& amp, Happening what) {
    return std::any_of(amp.transcript().begin(), amp.transcript().end(), [&](const LineRecord& r) {
        return r.kind == LineRecord::Kind::kEvent && r.what == what;
    });
}

Micros TimeOf(const amplifier::Amplifier& amp, Happening what) {
    for (const LineRecord& r : amp.transcript())
        if (r.kind == LineRecord::Kind::kEvent && r.what == what) return r.time;
    return -1;
}

Config WithFault(const std::string& spec) {
    std::string error;
    auto f = amplifier::ParseFault(spec, &error);
    EXPECT_TRUE(f) << error;
    Config c;
    if (f) c.faults = {*f};
    return c;
}

// `image` with `replacement` written over it from `at` bytes behind the one
// place where `code` stands.
Bytes Patched(Bytes image, const Bytes& code, std::size_t at, const Bytes& replacement) {
    const auto found = std::search(image.begin(), image.end(), code.begin(), code.end());
    EXPECT_NE(found, image.end()) << "code not in the image";
    if (found == image.end()) return image;
    EXPECT_EQ(std::search(found + 1, image.end(), code.begin(), code.end()), image.end()) << "code twice in the image";
    std::copy(replacement.begin(), replacement.end(), found + static_cast<std::ptrdiff_t>(at));
    return image;
}

// Pieces of the write program, as they stand in both images.
const Bytes kSumLoop = B({0x6C, 0x40, 0x08, 0x08, 0x1A, 0x09});      // mov.b @er4+,r0h; add.b r0h,r0l; dec.b r1l
const Bytes kCallPrepare = B({0x19, 0x66, 0x5E});                     // sub.w r6,r6; jsr @Prepare
const Bytes kNextUnit = B({0x7A, 0x10, 0x00, 0x00, 0x00, 0x20});      // add.l #32,er0
const Bytes kFeedWatchdog = B({0x79, 0x01, 0x5A, 0x00});              // mov.w #0x5A00,r1

// The write program's first instructions, up to the watchdog's start: some
// 30 states of the CPU's clock.
constexpr Micros kProgramStartUp = 10;

// The tool's way with a section: stop and wait, at `rate`, after the upload
// of `image` in boot mode.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The replies up to the first that is missing or wrong, where the tool stops.
Bytes RunSection(Line& l, std::uint32_t rate, const Bytes& image, const Bytes& data) {
    l.BootAndLoad(std::min(rate, 19200u), image, true);
    l.Reopen(rate);
    const Bytes expected = Line::ExpectedReplies(data);
    Bytes replies;
    for (std::size_t at = 0, k = 0; at <= data.size(); at += 32, ++k) {
        Bytes block(32, 0xFF);
        for (std::size_t i = 0; i < 32 && at + i < data.size(); ++i) block[i] = data[at + i];
        const Bytes r = l.Exchange(block, 1);
        if (r.size() != 1) break;
        replies.push_back(r[0]);
        if (r[0] != expected[k]) break;
    }
    return replies;
}

// Each broken image fails as the chip would: a wrong reply, no reply, or
// right replies for a flash that does not hold the section; never a run that
// looks right and is. The watchdog the program started resets the CPU once
// the blocks stop.
TEST(BrokenImages, FailOnTheLineAsOnTheChip) {
    enum class Then { kWrongReply, kNoReply, kAllRightFlashWrong };
    struct Row {
        const char* what;
        std::uint32_t rate;
        Bytes image;
        Then then;  // at the first block
        Happening also;
    };
    const Row rows[] = {
        {"the sum loop subtracts", 57600, Patched(WriteProgramFor(57600), kSumLoop, 2, B({0x18})), Then::kWrongReply,
         Happening::kWatchdogReset},
        {"a call into the erased flash", 38400, Patched(WriteProgramFor(38400), kCallPrepare, 3, B({0, 0, 0})),
         Then::kNoReply, Happening::kCpuStopped},
        {"the low-rate image at 57600", 57600, WriteProgramFor(19200), Then::kNoReply, Happening::kWatchdogReset},
        {"the 38400 image at 57600", 57600, WriteProgramFor(38400), Then::kNoReply, Happening::kWatchdogReset},
        {"units 64 bytes apart", 19200, Patched(WriteProgramFor(19200), kNextUnit, 5, B({0x40})),
         Then::kAllRightFlashWrong, Happening::kWatchdogReset},
    };
    const Bytes data = Section(160, 9);
    const Bytes expected = Line::ExpectedReplies(data);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        platform::ScopedVirtualClock vc;
        Line l(vc.get());
        const Bytes replies = RunSection(l, r.rate, r.image, data);
        switch (r.then) {
            case Then::kWrongReply:
                ASSERT_FALSE(replies.empty());
                EXPECT_NE(replies[0], expected[0]);
                break;
            case Then::kNoReply: EXPECT_TRUE(replies.empty()); break;
            case Then::kAllRightFlashWrong:
                EXPECT_EQ(replies, expected);
                // Block k went to the unit at 64 k.
                for (std::size_t k = 0; k < 5; ++k)
                    EXPECT_EQ(Bytes(l.amp->Flash(Target::kDisplay).begin() + 64 * k,
                                    l.amp->Flash(Target::kDisplay).begin() + 64 * k + 32),
                              Bytes(data.begin() + 32 * k, data.begin() + 32 * k + 32))
                        << "block " << k;
                break;
        }
        EXPECT_NE(FlashPrefix(*l.amp, Target::kDisplay, data.size()), data);
        l.clock().Advance(amplifier::Timing{}.watchdog + 10 * kMs);
        l.amp->AdvanceTo(l.Now());
        EXPECT_TRUE(Happened(*l.amp, r.also)) << amplifier::HappeningName(r.also);
        EXPECT_NE(l.amp->State(Target::kDisplay), CpuState::kWriteProgram);
    }
}

// What a log shows of the program: the instructions that led to its first
// wrong reply, to a stop, and to the watchdog's reset, disassembled.
TEST(BrokenImages, EventsCarryTheLastInstructions) {
    struct Row {
        const char* what;
        Bytes image;
        std::vector<std::string> events;  // the beginnings of what each event says, in order
        std::string last;                  // in the instructions of the last event
    };
    const Row rows[] = {
        {"the sum loop subtracts", Patched(WriteProgramFor(57600), kSumLoop, 2, B({0x18})),
         {"program replied 0x", "program reset by its watchdog"}, "btst #0x6,@er5"},
        {"a call into the erased flash", Patched(WriteProgramFor(57600), kCallPrepare, 3, B({0, 0, 0})),
         {"program stopped: 0x", "program reset by its watchdog"}, "mov.b #0xff,r7l"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        platform::ScopedVirtualClock vc;
        Line l(vc.get());
        std::vector<amplifier::ProgramEvent> events;
        l.amp->OnProgramEvent([&](const amplifier::ProgramEvent& e) { events.push_back(e); });
        RunSection(l, 57600, r.image, Section(160, 9));
        l.clock().Advance(amplifier::Timing{}.watchdog + 10 * kMs);
        l.amp->AdvanceTo(l.Now());
        ASSERT_EQ(events.size(), r.events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            const amplifier::ProgramEvent& e = events[i];
            EXPECT_EQ(e.cpu, Target::kDisplay);
            EXPECT_EQ(e.what.rfind(r.events[i], 0), 0u) << e.what;
            ASSERT_EQ(e.instructions.size(), 16u);
            for (const std::string& line : e.instructions) {
                EXPECT_EQ(line.rfind("0x", 0), 0u) << line;
                EXPECT_EQ(line.find("(no instruction)"), std::string::npos) << line;
            }
        }
        EXPECT_EQ(events[0].what.find("to block 0,") != std::string::npos, r.events[0] == "program replied 0x")
            << events[0].what;
        const std::vector<std::string>& last = events.back().instructions;
        EXPECT_TRUE(std::any_of(last.begin(), last.end(),
                                [&](const std::string& line) { return line.find(r.last) != std::string::npos; }))
            << amplifier::Describe(events.back());
    }
}

// A program that never feeds its watchdog answers right until 256 counts
// after it started it, and then the CPU restarts in the middle of the section.
TEST(BrokenImages, WatchdogNeverFedResetsMidSection) {
    platform::ScopedVirtualClock vc;
    Line l(vc.get());
    const Bytes data = Section(2048, 4);  // about 2.2 s at 9600
    const Bytes replies = RunSection(l, 9600, Patched(WriteProgramFor(9600), kFeedWatchdog, 2, B({0x00})), data);
    const Bytes expected = Line::ExpectedReplies(data);
    ASSERT_LT(replies.size(), expected.size());
    EXPECT_TRUE(std::equal(replies.begin(), replies.end(), expected.begin()));
    const Micros started = TimeOf(*l.amp, Happening::kProgramStarted);
    const Micros reset = TimeOf(*l.amp, Happening::kWatchdogReset);
    const amplifier::Timing t;
    EXPECT_GE(reset, started + t.watchdog - 1);
    EXPECT_LE(reset, started + kProgramStartUp + t.watchdog);
    // Every reply came before the restart.
    EXPECT_LT(l.amp->TimesToHost().back(), reset);
}

// The boot ROM echoes every byte and reads the next once the echo has left:
// the tool's 73-byte blocks fit, the whole image streamed without waiting for
// the echoes overruns its receive register, and the ROM takes nothing more.
TEST(BootRomStrictness, StreamedUploadOverruns) {
    for (std::uint32_t rate : {19200u, 9600u}) {
        SCOPED_TRACE(rate);
        platform::ScopedVirtualClock vc;
        Line l(vc.get());
        l.Rate(rate);
        l.BreakSequence();
        ASSERT_EQ(l.Exchange(B({0x00}), 1), B({0x00}));
        ASSERT_EQ(l.Exchange(B({0x55}), 1, 5 * kSecond), B({0xAA}));
        const Bytes image = WriteProgramFor(rate);
        Bytes all = B({static_cast<int>(image.size() >> 8), static_cast<int>(image.size() & 0xFF)});
        all.insert(all.end(), image.begin(), image.end());
        const Bytes echo = l.Exchange(all, all.size() + 1, 2 * kSecond);
        // The ROM falls behind the host at every byte by its reply time (and
        // the rounding of its echo to the microsecond); once that adds up to a
        // byte time, a byte arrives while the one before still waits.
        const double host_byte = 1e7 / rate;
        const double rom_byte = static_cast<double>(amplifier::Timing{}.boot_reply + ByteTime(rate));
        const double taken = host_byte / (rom_byte - host_byte);
        EXPECT_GE(static_cast<double>(echo.size()), taken - 2);
        EXPECT_LE(static_cast<double>(echo.size()), taken + 2);
        EXPECT_LT(echo.size(), all.size());
        EXPECT_TRUE(std::equal(echo.begin(), echo.end(), all.begin()));
        EXPECT_TRUE(Happened(*l.amp, Happening::kOverrun));
        EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kHung);
        EXPECT_EQ(l.Exchange(B({0x00}), 1), Bytes{});
    }
}

// Three blocks sent back to back, without waiting for the replies. The
// program answers a block, programs its unit and is back at its receive
// register in about 0.3 ms: within the two byte times (0.35 ms at 57600) that
// the next block's second byte takes, pipelined blocks go through. A unit
// that needs three pulses keeps it longer: the second byte overruns, the block
// loses bytes and the program fails; the tool's own way, which waits for each
// reply, still gives the unit three byte times and gets through.
TEST(ChipStrictness, PipelinedBlocksOverrunWhenAUnitTakesLonger) {
    struct Row {
        const char* what;
        const char* fault;
        bool pipelined;
        bool all_right;
    };
    const Row rows[] = {
        {"pipelined, units of one pulse", nullptr, true, true},
        {"pipelined, a unit of three pulses", "weak:display:0=3", true, false},
        {"one by one, a unit of three pulses", "weak:display:0=3", false, true},
    };
    const Bytes data = Section(96, 2);
    std::vector<Bytes> blocks;
    for (std::size_t at = 0; at < data.size(); at += 32) blocks.emplace_back(data.begin() + at, data.begin() + at + 32);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        platform::ScopedVirtualClock vc;
        Line l(vc.get(), r.fault ? WithFault(r.fault) : Config{});
        l.BootAndLoad(19200, WriteProgramFor(57600), true);
        l.Reopen(57600);
        Bytes replies;
        if (r.pipelined) {
            l.Send(data);
            replies = l.Read(3);
        } else {
            for (const Bytes& b : blocks) {
                const Bytes one = l.Exchange(b, 1);
                replies.insert(replies.end(), one.begin(), one.end());
            }
        }
        const Bytes expected = {NegatedSum(blocks[0]), NegatedSum(blocks[1]), NegatedSum(blocks[2])};
        if (r.all_right) {
            EXPECT_EQ(replies, expected);
            EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, 96), data);
            EXPECT_FALSE(Happened(*l.amp, Happening::kOverrun));
        } else {
            ASSERT_FALSE(replies.empty());
            EXPECT_EQ(replies[0], expected[0]);
            EXPECT_NE(replies, expected);
            EXPECT_TRUE(Happened(*l.amp, Happening::kOverrun));
            EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, 32), blocks[0]);
            EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, 96), Cat(blocks[0], Bytes(64, 0xFF)));
        }
    }
}

// A unit that needs more pulses: the program gives up to 32, six of 30 us and
// then 200 us ones. Within that it succeeds, given the time (a host that
// waits 20 ms after each reply); beyond it the unit fails and the next reply
// is wrong. At the tool's pace the 32 pulses (some 7 ms) are too slow: the
// next block overruns and one of its bytes is lost, so no reply comes.
TEST(ChipFaults, UnitNeedingMorePulses) {
    enum class Then { kAllRight, kWrongAfterUnit, kNoneAfterUnit };
    struct Row {
        const char* fault;
        Micros pause;
        Then then;
    };
    const Row rows[] = {
        {"weak:display:1=32", 20 * kMs, Then::kAllRight},
        {"weak:display:1", 20 * kMs, Then::kWrongAfterUnit},  // 33 pulses
        {"weak:display:1=32", 0, Then::kNoneAfterUnit},
    };
    const Bytes data = Section(128, 3);
    const Bytes expected = Line::ExpectedReplies(data);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.fault << ", " << r.pause << " us after each reply");
        platform::ScopedVirtualClock vc;
        Line l(vc.get(), WithFault(r.fault));
        l.BootAndLoad(19200, WriteProgramFor(57600), true);
        l.Reopen(57600);
        Bytes replies;
        for (std::size_t at = 0; at <= data.size(); at += 32) {
            Bytes block(32, 0xFF);
            for (std::size_t i = 0; i < 32 && at + i < data.size(); ++i) block[i] = data[at + i];
            const Bytes one = l.Exchange(block, 1);
            if (one.empty()) break;
            replies.push_back(one[0]);
            l.clock().Advance(r.pause);
        }
        const Bytes unit1(data.begin() + 32, data.begin() + 64);
        switch (r.then) {
            case Then::kAllRight:
                EXPECT_EQ(replies, expected);
                EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, data.size()), data);
                break;
            case Then::kWrongAfterUnit:
                ASSERT_EQ(replies.size(), expected.size());
                EXPECT_EQ(Bytes(replies.begin(), replies.begin() + 2), Bytes(expected.begin(), expected.begin() + 2));
                for (std::size_t k = 2; k < replies.size(); ++k)
                    EXPECT_EQ(replies[k], static_cast<std::uint8_t>(~expected[k])) << "block " << k;
                EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, 64), Cat(Bytes(data.begin(), data.begin() + 32), Bytes(32, 0xFF)));
                break;
            case Then::kNoneAfterUnit:
                EXPECT_EQ(replies, Bytes(expected.begin(), expected.begin() + 2));
                EXPECT_TRUE(Happened(*l.amp, Happening::kOverrun));
                EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, 64), Bytes(data.begin(), data.begin() + 64));
                break;
        }
    }
}

// The flash write enable input low: the program fails at its start, so its
// very first reply is wrong. A framing error on one byte: the program drops
// it and waits for one more byte, so the block gets no reply; a framing error
// on a 0x00 is what a break looks like, and the program lets the watchdog
// restart the CPU at once.
TEST(ChipFaults, WriteEnableLowAndFramingErrors) {
    enum class Then { kFirstWrong, kNoReplyToBlock1, kRestartAtBlock2 };
    struct Row {
        const char* fault;
        Then then;
    };
    Bytes data = Section(96, 5);
    data[32 + 8] = 0x11;   // byte 40, damaged in the second row
    data[64 + 8] = 0x00;   // byte 72, damaged in the third
    const Row rows[] = {
        {"fwe-low:display", Then::kFirstWrong},
        {"framing:display:40", Then::kNoReplyToBlock1},
        {"framing:display:72", Then::kRestartAtBlock2},
    };
    const Bytes expected = Line::ExpectedReplies(data);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fault);
        platform::ScopedVirtualClock vc;
        Line l(vc.get(), WithFault(r.fault));
        const Bytes replies = RunSection(l, 38400, WriteProgramFor(38400), data);
        switch (r.then) {
            case Then::kFirstWrong:
                ASSERT_FALSE(replies.empty());
                EXPECT_EQ(replies[0], static_cast<std::uint8_t>(~expected[0]));
                EXPECT_EQ(FlashPrefix(*l.amp, Target::kDisplay, 32), Bytes(32, 0xFF));
                break;
            case Then::kNoReplyToBlock1:
                EXPECT_EQ(replies, Bytes(expected.begin(), expected.begin() + 1));
                EXPECT_TRUE(Happened(*l.amp, Happening::kFramingError));
                EXPECT_EQ(l.amp->State(Target::kDisplay), CpuState::kWriteProgram);
                break;
            case Then::kRestartAtBlock2:
                EXPECT_EQ(replies, Bytes(expected.begin(), expected.begin() + 2));
                EXPECT_TRUE(Happened(*l.amp, Happening::kWatchdogReset));
                EXPECT_NE(l.amp->State(Target::kDisplay), CpuState::kWriteProgram);
                break;
        }
    }
}

}  // namespace
}  // namespace amptest
