// The erase handshakes: 0x55 answered by 0xAA or 0xFF from a CPU in boot
// mode, and the three-byte message of the decoder flash erase.
#include <gtest/gtest.h>  // first: the Windows build routes Win32 names it also uses

#include <functional>
#include <string>
#include <vector>

#include "platform/win32/call_hooks.h"
#include "tests/protocol/exchange_test.h"
#include "tests/protocol/scripted_line.h"

namespace ampflash::test {
namespace {

constexpr char kEraseStatus[] = "Erasing flash memory ...";
constexpr char kDecoderStatus[] = "Erasing 8MB flash memory ...";
constexpr Micros kOneByteRead = 205 * kMs;
constexpr Micros kThreeByteRead = 215 * kMs;

class EraseTest : public ExchangeTest {
protected:
    // The DISPLAY CPU in boot mode, adjusted to 19200 bps.
    void BootMode(amplifier::Config config = {}) {
        StartAmplifier(std::move(config));
        ASSERT_EQ(form->AdjustBaudRate(0, 19200, 0), 1);
        ClearRecords();
    }
    // The CONTROL firmware has taken the second "WriteFlash\n" and erases the
    // decoder flash: the DECODER sequence up to its erase wait.
    void DecoderErasing(amplifier::Config config = {}) {
        StartAmplifier(std::move(config));
        ASSERT_EQ(form->AdjustBaudRate(0, 57600, 1), 1);
        ASSERT_EQ(form->Negotiate(2, 0), 1);
        ASSERT_EQ(form->AdjustBaudRate(0, 57600, 1), 1);
        ASSERT_EQ(form->Negotiate(2, 1), 1);
        ClearRecords();
    }
    // The port open on a scripted far end that answers 0x00 with 0x00 and
    // hands every other write to `script`.
    void ScriptedPort(ScriptedLine& line, std::function<void(const Bytes&)> script, int rate = 19200) {
        SetEnvironment("AMPFLASH_COM1", "script:erase");
        line.on_write = [&line, script](const Bytes& b) {
            if (b == Bytes{0x00})
                line.Send(0, {0x00});
            else if (script)
                script(b);
        };
        ASSERT_EQ(form->AdjustBaudRate(0, rate, 1), 1);
        ClearRecords();
    }
};

// 0xAA ends the step at the poll that receives it: at once after an instant
// erase, at the fifth 205 ms poll after the model's 1 s erase.
TEST_F(EraseTest, ErasedAnswer) {
    struct Row {
        Micros erase;
        int polls;
    };
    for (const Row& row : {Row{0, 1}, Row{1'000'000, 5}}) {
        SCOPED_TRACE(row.erase);
        amplifier::Config c;
        c.timing.flash_erase = row.erase;
        BootMode(c);
        const Micros start = Now();

        ASSERT_EQ(form->EraseFlash(), 1);

        EXPECT_EQ(ToAmp(start).bytes, Bytes({0x55}));
        EXPECT_EQ(ToHost(start).bytes, Bytes({0xAA}));
        EXPECT_EQ(Now(), ToHost(start).times[0]);  // no wait after the answer
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), row.polls);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Max), 20);
        EXPECT_TRUE(form->ProgressBar1->Visible);
        EXPECT_EQ(std::string(form->StatusBar1->SimpleText), kEraseStatus);
        EXPECT_EQ(form->CommOpen, 1);
        EXPECT_TRUE(boxes.calls.empty());
        // A repaint after the status text, then one at every poll, before its read.
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(row.polls + 1));
        for (int i = 0; i <= row.polls; ++i) EXPECT_EQ(samples[i].bar1, i);
        EXPECT_EQ(samples[0].status, kEraseStatus);
        EXPECT_EQ(samples[0].bar1_max, 20);
        form->ReportError(99);
    }
}

// 0xFF is the erase failure (error 3); other bytes before it are ignored,
// and the first 0xAA or 0xFF decides.
TEST_F(EraseTest, FirstDecidingByteWins) {
    struct Row {
        Bytes answer;
        int result;
        int polls;
    };
    const Row rows[] = {
        {{0x00, 0x12, 0x55, 0xFF}, 0, 4},
        {{0xFF, 0xAA}, 0, 1},
        {{0x00, 0x12, 0xAA, 0xFF}, 1, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.answer));
        ScriptedLine line;
        ScriptedPort(line, [&](const Bytes& b) {
            if (b == Bytes{0x55}) line.Send(ByteTimeAt(19200), row.answer);
        });

        EXPECT_EQ(form->EraseFlash(), row.result);

        if (row.result == 0) {
            ExpectError(3, kEraseStatus);
            ASSERT_EQ(at_box.size(), 1u);
            EXPECT_EQ(at_box[0].bar1, row.polls);
        } else {
            EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), row.polls);
            // What came after the deciding answer waits for the next step.
            std::uint8_t next = 0;
            EXPECT_EQ(Comm->Read(&next, 1), 1);
            EXPECT_EQ(next, 0xFF);
            form->ReportError(99);
        }
    }
}

// The model's failed erase: 0xFF after the erase time, error 3.
TEST_F(EraseTest, FailedEraseOfTheModel) {
    BootMode(WithFaults({"fail:display"}));
    EXPECT_EQ(form->EraseFlash(), 0);
    ExpectError(3, kEraseStatus);
    ASSERT_EQ(at_box.size(), 1u);
    EXPECT_EQ(at_box[0].bar1, 5);
}

// No 0xAA or 0xFF in 20 polls: error 4 after 20 one-byte reads, 4.1 s after
// the request, with the bar at 20.
TEST_F(EraseTest, NoAnswer) {
    for (const char* fault : {"silent:display:erase", "wrong:display:erase"}) {
        SCOPED_TRACE(fault);
        BootMode(WithFaults({fault}));
        const Micros start = Now();

        EXPECT_EQ(form->EraseFlash(), 0);

        ExpectError(4, kEraseStatus);
        ASSERT_EQ(ToAmp(start).bytes, Bytes({0x55}));
        const Micros request_left = ToAmp(start).times[0];
        ASSERT_EQ(at_box.size(), 1u);
        EXPECT_EQ(at_box[0].bar1, 20);
        const Micros took = at_box[0].time - request_left;
        if (ToHost(start).bytes.empty()) {
            EXPECT_EQ(took, 20 * kOneByteRead);  // 4.1 s
        } else {
            // The 0x00 that took the place of 0xAA ended its poll early.
            EXPECT_EQ(ToHost(start).bytes, Bytes({0x00}));
            EXPECT_GT(took, 19 * kOneByteRead);
            EXPECT_LT(took, 20 * kOneByteRead);
        }
        EXPECT_EQ(samples.size() - 1 /* the reset's */, 21u);
    }
}

TEST_F(EraseTest, RequestCannotBeWritten) {
    BootMode();
    const Micros start = Now();
    platform::FailWin32Call("WriteFile");
    EXPECT_EQ(form->EraseFlash(), 0);
    ExpectError(1, kEraseStatus);
    EXPECT_TRUE(ToAmp(start).bytes.empty());
    EXPECT_EQ(Now(), start);
}

// 0xAA and two more bytes end the decoder wait at the poll that reads them;
// the window is repainted once, not while waiting.
TEST_F(EraseTest, DecoderErased) {
    for (Micros erase : {Micros{0}, Micros{8'000'000}}) {
        SCOPED_TRACE(erase);
        amplifier::Config c;
        c.timing.decoder_erase = erase;
        DecoderErasing(c);
        const Micros start = Now();

        ASSERT_EQ(form->EraseDecoderFlash(), 1);

        const Traffic in = ToHost(start);
        EXPECT_EQ(in.bytes, Bytes({0xAA, 0x00, 0x80}));
        EXPECT_TRUE(ToAmp(start).bytes.empty());  // it sends nothing
        EXPECT_EQ(Now(), in.times.back());
        // Silent polls of 215 ms each until the one the message falls in.
        const int polls = erase == 0 ? 1 : static_cast<int>((in.times[0] - start) / kThreeByteRead) + 1;
        if (erase) {
            EXPECT_GT(polls, 30);
        }
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), polls);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Max), 100);
        EXPECT_EQ(std::string(form->StatusBar1->SimpleText), kDecoderStatus);
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].bar1, 0);
        EXPECT_EQ(samples[0].status, kDecoderStatus);
        EXPECT_EQ(form->CommOpen, 1);
        form->ReportError(99);
    }
}

// A message with another first byte, none at all, or one whose bytes come
// more than 200 ms apart is not recognised: error 3 (never 4) after 100 polls.
TEST_F(EraseTest, DecoderMessageNotRecognised) {
    for (const char* fault : {"silent:decoder:decoder-erase", "wrong:decoder:decoder-erase",
                              "split:decoder:decoder-erase=300"}) {
        SCOPED_TRACE(fault);
        DecoderErasing(WithFaults({fault}));
        const Micros start = Now();

        EXPECT_EQ(form->EraseDecoderFlash(), 0);

        ExpectError(3, kDecoderStatus);
        ASSERT_EQ(at_box.size(), 1u);
        EXPECT_EQ(at_box[0].bar1, 100);
        const Micros took = at_box[0].time - start;
        if (std::string(fault).rfind("silent", 0) == 0)
            EXPECT_EQ(took, 100 * kThreeByteRead);  // 21.5 s
        else
            EXPECT_TRUE(took > 21 * kSecond && took <= 100 * kThreeByteRead) << took;
        EXPECT_EQ(samples.size() - 1 /* the reset's */, 1u);
    }
}

// Where the three-byte message falls against the 215 ms reads. A message
// that starts at the very end of one read is taken partly by it and partly
// by the next: both reads come up short, but together they hold the message,
// and the step succeeds at the second. Only that pair is joined, and only
// when no more than 200 ms lay between its bytes: a message with a longer
// gap, or with another first byte, counts for nothing, as before.
TEST_F(EraseTest, DecoderMessageSplitAtTheEndOfARead) {
    struct Row {
        const char* what;
        int rate;
        Micros first;  // the first byte's arrival after the step starts
        Micros gap;    // from the first byte to the other two; 0: back to back
        Bytes message;
        int result;
        int polls;     // ProgressBar1 at the end
        Micros took;   // from the step's start (successes)
    };
    const Micros bt57600 = ByteTimeAt(57600);
    const Micros bt9600 = ByteTimeAt(9600);
    const Bytes erased = {0xAA, 0x00, 0x80};
    // A read that takes the message's end gives up 200 ms after its last byte.
    const Row rows[] = {
        {"1 | 2 at 57600", 57600, kThreeByteRead - bt57600 / 2, 0, erased, 1, 2,
         kThreeByteRead - bt57600 / 2 + 2 * bt57600 + 200 * kMs},
        {"2 | 1 at 57600", 57600, kThreeByteRead - bt57600 - bt57600 / 2, 0, erased, 1, 2,
         kThreeByteRead - bt57600 / 2 + bt57600 + 200 * kMs},
        {"1 | 2 at 9600", 9600, kThreeByteRead - bt9600 / 2, 0, erased, 1, 2,
         kThreeByteRead - bt9600 / 2 + 2 * bt9600 + 200 * kMs},
        {"2 | 1 at 9600", 9600, kThreeByteRead - bt9600 - bt9600 / 2, 0, erased, 1, 2,
         kThreeByteRead - bt9600 / 2 + bt9600 + 200 * kMs},
        {"whole in the second read", 57600, kThreeByteRead + 10 * kMs, 0, erased, 1, 2,
         kThreeByteRead + 10 * kMs + 2 * bt57600},
        {"1 | 2, first byte not 0xAA", 57600, kThreeByteRead - bt57600 / 2, 0, {0x55, 0x00, 0x80}, 0, 100, 0},
        {"1 | 2, 300 ms apart, read 1 ends at its total", 57600, kThreeByteRead - 100 * kMs, 300 * kMs, erased, 0,
         100, 0},
        {"1 | 2, 300 ms apart, read 1 ends at its interval", 57600, 5 * kMs, 300 * kMs, erased, 0, 100, 0},
        // The gap between the bytes decides, not how soon the second read ended.
        {"1 | 2, 200 ms apart, read 1 ends at its total", 57600, kThreeByteRead - 10 * kMs, 200 * kMs, erased, 1, 2,
         2 * kThreeByteRead},
        {"1 | 2, 201 ms apart, read 1 ends at its total", 57600, kThreeByteRead - 10 * kMs, 201 * kMs, erased, 0,
         100, 0},
        {"1 | 2, 205 ms apart, read 2 ends early", 57600, 10 * kMs, 205 * kMs, erased, 0, 100, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedLine line;
        ScriptedPort(line, nullptr, row.rate);
        if (row.gap == 0) {
            line.Send(row.first, row.message);
        } else {
            line.Send(row.first, {row.message[0]});
            line.Send(row.first + row.gap, {row.message[1], row.message[2]});
        }
        const Micros start = Now();

        EXPECT_EQ(form->EraseDecoderFlash(), row.result);

        if (row.result == 1) {
            EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), row.polls);
            EXPECT_EQ(Now() - start, row.took);
            EXPECT_TRUE(boxes.calls.empty());
            form->ReportError(99);
        } else {
            ExpectError(3, kDecoderStatus);
            ASSERT_EQ(at_box.size(), 1u);
            EXPECT_EQ(at_box[0].bar1, row.polls);
        }
    }
}

// Bytes a short read took are joined with the next read's only: a lone byte
// at the end of one read, nothing in the next, then a whole message later is
// recognised as itself; a stray byte before a message split across reads
// does not spoil it... unless it is what the short read kept.
TEST_F(EraseTest, DecoderBytesKeptForTheNextReadOnly) {
    ScriptedLine line;
    ScriptedPort(line, nullptr, 57600);
    line.Send(kThreeByteRead - 50 * kMs, {0xAA});             // read 1 ends short with it
    line.Send(3 * kThreeByteRead + 10 * kMs, {0x01, 0x02});    // read 2 silent; read 4 short: not joined with read 1's
    line.Send(6 * kThreeByteRead + 10 * kMs, {0xAA, 0x03, 0x04});
    const Micros start = Now();

    ASSERT_EQ(form->EraseDecoderFlash(), 1);

    // Read 4 (645..) ends 200 ms after its last byte; then whole 215 ms reads
    // until the one the message falls in.
    const Micros read5 = 3 * kThreeByteRead + 10 * kMs + ByteTimeAt(57600) + 200 * kMs;
    const Micros message_end = 6 * kThreeByteRead + 10 * kMs + 2 * ByteTimeAt(57600);
    const int polls = 4 + static_cast<int>((message_end - read5) / kThreeByteRead) + 1;
    EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), polls);
    EXPECT_EQ(Now() - start, message_end);
    form->ReportError(99);
}

}  // namespace
}  // namespace ampflash::test
