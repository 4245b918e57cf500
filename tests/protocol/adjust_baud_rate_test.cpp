// Bit-rate adjustment against the simulated amplifier: the 0x00 bytes and the
// break on the line, the three attempts that each open the port afresh, the
// bar and the status line, each error with its box, and the time it all takes.
#include <gtest/gtest.h>  // first: the Windows build routes Win32 names it also uses

#include <string>
#include <vector>

#include "amplifier/sim_device.h"
#include "platform/win32/call_hooks.h"
#include "tests/protocol/exchange_test.h"
#include "tests/protocol/scripted_line.h"

namespace ampflash::test {
namespace {

using amplifier::ByteTime;

constexpr char kStatus[] = "Adjusting baud rate ...";
constexpr Micros kOpenRead = 250 * kMs;  // the 10-byte read that ends every opening
constexpr Micros kOneByteRead = 205 * kMs;
constexpr Micros kBreakSequence = 2100 * kMs;

class AdjustBaudRateTest : public ExchangeTest {
protected:
    void ExpectReset() { ExchangeTest::ExpectReset(kStatus); }
};

// The CPU answers the first 0x00 with 0x00: one byte each way, the bar at 2,
// the port left open at the rate for the steps that follow.
TEST_F(AdjustBaudRateTest, AnsweredAtOnce) {
    struct Row {
        int rate;
        int noBreak;  // with the break the boot ROM answers; without, the firmware
    };
    for (const Row& row : {Row{19200, 0}, Row{9600, 0}, Row{57600, 1}, Row{38400, 1}, Row{9600, 1}}) {
        SCOPED_TRACE(testing::Message() << row.rate << " bps, noBreak " << row.noBreak);
        // Start on a whole second, so that the break's millisecond ticks
        // fall on whole milliseconds.
        clock().AdvanceTo((Now() / kSecond + 1) * kSecond);
        StartAmplifier();
        samples.clear();
        const Micros start = Now();

        ASSERT_EQ(form->AdjustBaudRate(0, row.rate, row.noBreak), 1);

        EXPECT_EQ(ToAmp().bytes, Bytes({0x00}));
        EXPECT_EQ(ToHost().bytes, Bytes({0x00}));
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), 2);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Max), 7);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Min), 0);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Step), 1);
        EXPECT_TRUE(form->ProgressBar1->Visible);
        EXPECT_EQ(form->CommOpen, 1);
        EXPECT_TRUE(boxes.calls.empty());

        // Repainted after the status text, and at the attempt's start with the bar at 1.
        ASSERT_EQ(samples.size(), 2u);
        EXPECT_EQ(samples[0].status, kStatus);
        EXPECT_EQ(samples[1].bar1, 1);
        EXPECT_EQ(samples[1].bar1_max, 7);

        // One opening, still open; the break (two break phases) only when asked.
        const auto sessions = PortSessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].closed, -1);
        EXPECT_EQ(Breaks().size(), row.noBreak ? 0u : 2u);

        // The 0x00 leaves after the opening's read (and the break), and the
        // step returns as soon as the answer is in.
        const Micros sent = start + kOpenRead + (row.noBreak ? 0 : kBreakSequence);
        EXPECT_EQ(ToAmp().times[0], sent + ByteTime(row.rate));
        EXPECT_EQ(Now(), ToHost().times[0]);
        EXPECT_EQ(amp->ChannelRate(amplifier::Target::kDisplay), static_cast<std::uint32_t>(row.rate));

        // Leave no port object for the next row.
        form->ReportError(99);
    }
}

// A far end that answers every 0x00 with another byte: each answer is
// ignored; 18 bytes 0x00 in three attempts of six, then error 2.
TEST_F(AdjustBaudRateTest, OtherAnswersAreIgnored) {
    for (const char* fault : {"wrong:display:bitrate:*", "wrong:display:bitrate:*=0xFF",
                              "wrong:display:bitrate:*=0x55", "wrong:display:bitrate:*=0x01"}) {
        SCOPED_TRACE(fault);
        StartAmplifier(WithFaults({fault}));
        boxes.calls.clear();
        at_box.clear();
        WatchCalls({"WriteFile"});
        calls.clear();

        EXPECT_EQ(form->AdjustBaudRate(0, 19200, 1), 0);

        EXPECT_EQ(ToAmp().bytes, Bytes(18, 0x00));
        const Bytes answers = ToHost().bytes;
        ASSERT_EQ(answers.size(), 18u);
        for (std::uint8_t b : answers) EXPECT_NE(b, 0x00);
        ASSERT_EQ(boxes.calls.size(), 1u);
        ExpectErrorBox(2);
        ExpectReset();
        // Three openings, each closed before the next, with no pause between.
        const auto sessions = PortSessions();
        ASSERT_EQ(sessions.size(), 3u);
        EXPECT_EQ(sessions[1].opened, sessions[0].closed);
        EXPECT_EQ(sessions[2].opened, sessions[1].closed);
        // The bar as each 0x00 goes out: one step per cycle from 1, per attempt.
        std::vector<int> bar;
        for (const CallSample& c : calls) bar.push_back(c.at.bar1);
        EXPECT_EQ(bar, std::vector<int>({2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 6, 7}));
        // The box comes while the bar still stands at the last cycle.
        ASSERT_EQ(at_box.size(), 1u);
        EXPECT_EQ(at_box[0].bar1, 7);
        EXPECT_TRUE(at_box[0].bar1_visible);
    }
}

// A silent line: with the break three break sequences, three openings and
// closings, error 2 after about 11 s; without it about 4.5 s.
TEST_F(AdjustBaudRateTest, SilentLine) {
    struct Row {
        const char* what;
        int noBreak;
        amplifier::Config config;
        Micros per_attempt;
    };
    amplifier::Config dead;  // no firmware: nothing answers without a break
    dead.display_flash = std::vector<std::uint8_t>{};
    const Micros cycles = 6 * (ByteTime(19200) + kOneByteRead);
    const std::vector<Row> rows = {
        {"boot ROM silent, with break", 0, WithFaults({"silent:display:bitrate:*"}), kOpenRead + kBreakSequence + cycles},
        {"dead CPU, no break", 1, dead, kOpenRead + cycles},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StartAmplifier(row.config);
        boxes.calls.clear();
        const Micros start = Now();

        EXPECT_EQ(form->AdjustBaudRate(0, 19200, row.noBreak), 0);

        const Micros took = Now() - start;
        // 10.75 s with the break, 4.45 s without; the busy-waits of a break
        // end on millisecond ticks, which may shorten each phase by under 1 ms.
        EXPECT_NEAR(static_cast<double>(took), static_cast<double>(3 * row.per_attempt), 5.0 * kMs);
        if (row.noBreak) {
            EXPECT_EQ(took, 3 * row.per_attempt);
            EXPECT_GT(took, 4'400 * kMs);
            EXPECT_LT(took, 4'500 * kMs);
        } else {
            EXPECT_GT(took, 10'700 * kMs);
            EXPECT_LT(took, 11'000 * kMs);
        }
        EXPECT_EQ(ToAmp(start).bytes, Bytes(18, 0x00));
        EXPECT_TRUE(ToHost(start).bytes.empty());
        const auto sessions = PortSessions();
        ASSERT_EQ(sessions.size(), 3u);
        // Every attempt sends its break sequence (two break phases) after its opening.
        const auto breaks = Breaks();
        ASSERT_EQ(breaks.size(), row.noBreak ? 0u : 6u);
        for (std::size_t i = 0; i < breaks.size(); ++i) {
            const PortSession& s = sessions[i / 2];
            EXPECT_GT(breaks[i], s.opened);
            EXPECT_LT(breaks[i], s.closed);
        }
        ASSERT_EQ(boxes.calls.size(), 1u);
        ExpectErrorBox(2);
        ExpectReset();
    }
}

// The port cannot be opened: the port's own box, then error 0; no further
// attempt. At the first attempt (another holds the line, or the rate is
// refused) and at the second (after six unanswered bytes).
TEST_F(AdjustBaudRateTest, PortFailsToOpen) {
    struct Row {
        const char* what;
        const char* fail_call;  // nullptr: the line is held by another
        int skip;
        const char* port_box;
        std::size_t zeros;      // 0x00 bytes sent before it failed
        std::size_t sessions;   // openings the line saw
    };
    const Row rows[] = {
        {"held by another", nullptr, 0, "Can Not Open Com Port", 0, 0},
        {"rate refused", "SetCommState", 0, "Can Not Set DCB", 0, 1},
        {"second attempt", "CreateFileA", 1, "Can Not Open Com Port", 6, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        StartAmplifier(WithFaults({"silent:display:bitrate:*"}));
        boxes.calls.clear();
        std::unique_ptr<platform::SerialDevice> other;
        if (row.fail_call)
            platform::FailWin32Call(row.fail_call, row.skip);
        else
            other = amplifier::OpenSimDevice(amp);

        EXPECT_EQ(form->AdjustBaudRate(0, 19200, 1), 0);

        ASSERT_EQ(boxes.calls.size(), 2u);
        EXPECT_EQ(boxes.calls[0].text, row.port_box);
        EXPECT_EQ(boxes.calls[0].caption, "RS232-C ERROR !");
        EXPECT_EQ(boxes.calls[0].owner, nullptr);
        ExpectErrorBox(0);
        EXPECT_EQ(ToAmp().bytes, Bytes(row.zeros, 0x00));
        EXPECT_EQ(PortSessions().size(), row.sessions + (other ? 1 : 0));
        other.reset();
        ExpectReset();
        platform::ClearWin32CallHooks();
    }
}

// A write of the 0x00 that fails ends the step at once with error 1.
TEST_F(AdjustBaudRateTest, WriteFails) {
    for (int skip : {0, 8}) {  // the first byte; the third of the second attempt
        SCOPED_TRACE(skip);
        StartAmplifier(WithFaults({"silent:display:bitrate:*"}));
        boxes.calls.clear();
        platform::FailWin32Call("WriteFile", skip);

        EXPECT_EQ(form->AdjustBaudRate(0, 19200, 1), 0);

        ASSERT_EQ(boxes.calls.size(), 1u);
        ExpectErrorBox(1);
        ExpectReset();
        EXPECT_EQ(ToAmp().bytes, Bytes(static_cast<std::size_t>(skip), 0x00));
        EXPECT_EQ(PortSessions().size(), skip < 6 ? 1u : 2u);
        platform::ClearWin32CallHooks();
    }
}

// A port object open at entry is closed before the first attempt and a new
// one opened, even at the same port and rate (the line takes one opening at
// a time, so keeping the old one would fail the new opening).
TEST_F(AdjustBaudRateTest, ReplacesThePortObjectOpenAtEntry) {
    ASSERT_EQ(form->AdjustBaudRate(0, 19200, 1), 1);
    const Micros second = Now();
    ASSERT_EQ(form->AdjustBaudRate(0, 19200, 1), 1);

    const auto sessions = PortSessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].closed, second);
    EXPECT_EQ(sessions[1].opened, second);
    EXPECT_EQ(sessions[1].closed, -1);
    EXPECT_EQ(form->CommOpen, 1);
    EXPECT_EQ(ToAmp().bytes, Bytes({0x00, 0x00}));
    EXPECT_TRUE(boxes.calls.empty());
}

// A line looped back on itself hears its own 0x00 and passes the same way.
TEST_F(AdjustBaudRateTest, LoopedBackLinePasses) {
    ScriptedLine line;
    line.on_write = [&](const ScriptedLine::Bytes& b) { line.Send(0, b); };
    SetEnvironment("AMPFLASH_COM1", "script:loop");

    ASSERT_EQ(form->AdjustBaudRate(0, 9600, 0), 1);
    EXPECT_EQ(line.written, ScriptedLine::Bytes({0x00}));
    EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), 2);
    EXPECT_EQ(line.opens, 1);
}

}  // namespace
}  // namespace ampflash::test
