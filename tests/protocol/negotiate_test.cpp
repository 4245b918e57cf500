// CPU negotiation: a text command to the running firmware, written once, and
// a five-byte reply whose first four bytes must name the expected CPU.
#include <gtest/gtest.h>  // first: the Windows build routes Win32 names it also uses

#include <string>
#include <vector>

#include "platform/win32/call_hooks.h"
#include "tests/protocol/exchange_test.h"
#include "tests/protocol/scripted_line.h"

namespace ampflash::test {
namespace {

constexpr char kDisplayStatus[] = "Negociating to DISPLAY CPU ...";
constexpr char kControlStatus[] = "Negociating to CONTROL CPU ...";
constexpr Micros kFiveByteRead = 225 * kMs;
constexpr Micros kInterval = 200 * kMs;

const Bytes kWriteCont = {0x57, 0x72, 0x69, 0x74, 0x65, 0x43, 0x6F, 0x6E, 0x74, 0x0A};
const Bytes kWriteFlash = {0x57, 0x72, 0x69, 0x74, 0x65, 0x46, 0x6C, 0x61, 0x73, 0x68, 0x0A};

class NegotiateTest : public ExchangeTest {
protected:
    // The firmware checked at 57600 bps, as the CONTROL and DECODER sequences
    // do before they negotiate; with `to_control`, the DISPLAY CPU has already
    // taken "WriteFlash\n" and relays the line to the CONTROL firmware.
    void Firmware(amplifier::Config config, bool to_control) {
        StartAmplifier(std::move(config));
        ASSERT_EQ(form->AdjustBaudRate(0, 57600, 1), 1);
        if (to_control) {
            ASSERT_EQ(form->Negotiate(2, 0), 1);
            ASSERT_EQ(form->AdjustBaudRate(0, 57600, 1), 1);
        }
        ClearRecords();
    }
    // A scripted far end: 0x00 answered with 0x00, the command with `reply`
    // 1 ms after it, and `later` 300 ms after that.
    void ScriptedFirmware(ScriptedLine& line, Bytes reply, Bytes later = {}) {
        SetEnvironment("AMPFLASH_COM1", "script:firmware");
        line.on_write = [&line, reply, later](const Bytes& b) {
            if (b == Bytes{0x00}) {
                line.Send(kMs, {0x00});
            } else {
                line.Send(kMs, reply);
                if (!later.empty()) line.Send(301 * kMs, later);
            }
        };
        ASSERT_EQ(form->AdjustBaudRate(0, 57600, 1), 1);
        ClearRecords();
    }
    // When the command had left the tool.
    Micros CommandLeft(Micros since) const { return ToAmp(since).times.back(); }
};

TEST_F(NegotiateTest, ExpectedCpuAnswers) {
    struct Row {
        int command, cpu;
        Bytes sent;
        std::string reply;
        const char* status;
    };
    const Row rows[] = {
        {1, 0, kWriteCont, "DISP\n", kDisplayStatus},
        {2, 0, kWriteFlash, "DISP\n", kDisplayStatus},
        {2, 1, kWriteFlash, "CONT\n", kControlStatus},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "command " << row.command << ", cpu " << row.cpu);
        Firmware({}, row.cpu == 1);
        const Micros start = Now();

        ASSERT_EQ(form->Negotiate(row.command, row.cpu), 1);

        EXPECT_EQ(ToAmp(start).bytes, row.sent);
        EXPECT_EQ(ToHost(start).bytes, Text(row.reply));
        EXPECT_EQ(Now(), ToHost(start).times.back());
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), 1);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Max), 5);
        EXPECT_TRUE(form->ProgressBar1->Visible);
        EXPECT_EQ(std::string(form->StatusBar1->SimpleText), row.status);
        ASSERT_EQ(samples.size(), 1u);  // once, after the status text
        EXPECT_EQ(samples[0].status, row.status);
        EXPECT_EQ(samples[0].bar1, 0);
        EXPECT_EQ(form->CommOpen, 1);
        EXPECT_TRUE(boxes.calls.empty());
        form->ReportError(99);
    }
}

// Only the first four bytes count: any fifth byte is taken.
TEST_F(NegotiateTest, AnyFifthByte) {
    for (int cpu : {0, 1}) {
        for (int fifth : {0x00, 0xFF, int('X'), int('\n'), int('D')}) {
            SCOPED_TRACE(testing::Message() << "cpu " << cpu << ", fifth byte " << fifth);
            ScriptedLine line;
            Bytes reply = Text(cpu == 0 ? "DISP" : "CONT");
            reply.push_back(static_cast<std::uint8_t>(fifth));
            ScriptedFirmware(line, reply);
            EXPECT_EQ(form->Negotiate(2, cpu), 1);
            EXPECT_TRUE(boxes.calls.empty());
            form->ReportError(99);
        }
    }
}

// A complete reply that names another CPU, or the right one in lower case,
// is error 13 (DISPLAY expected) or 14 (CONTROL expected) at once, although
// reads remain.
TEST_F(NegotiateTest, WrongNameAtOnce) {
    struct Row {
        const char* fault;
        int command, cpu, error;
        const char* reply;
    };
    const Row rows[] = {
        {"wrong:display:name", 1, 0, 13, "CONT\n"},
        {"lower:display:name", 2, 0, 13, "disp\n"},
        {"lower:control:name", 2, 1, 14, "cont\n"},
        {"wrong:control:name", 2, 1, 14, "DISP\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        Firmware(WithFaults({row.fault}), row.cpu == 1);
        const Micros start = Now();

        EXPECT_EQ(form->Negotiate(row.command, row.cpu), 0);

        EXPECT_EQ(ToHost(start).bytes, Text(row.reply));
        ExpectError(row.error, row.cpu == 0 ? kDisplayStatus : kControlStatus);
        ASSERT_EQ(at_box.size(), 1u);
        EXPECT_EQ(at_box[0].bar1, 1);
        EXPECT_EQ(at_box[0].time, ToHost(start).times.back());
        EXPECT_EQ(ToAmp(start).bytes, row.command == 1 ? kWriteCont : kWriteFlash);
    }
}

// Four bytes within one read use up that read; the next waits for five new
// bytes. With nothing more: error 4 once the fifth read has run out.
TEST_F(NegotiateTest, ShortReplyUsesUpARead) {
    Firmware(WithFaults({"short:display:name"}), false);
    const Micros start = Now();

    EXPECT_EQ(form->Negotiate(1, 0), 0);

    const Traffic in = ToHost(start);
    EXPECT_EQ(in.bytes, Text("DISP"));
    ExpectError(4, kDisplayStatus);
    ASSERT_EQ(at_box.size(), 1u);
    EXPECT_EQ(at_box[0].bar1, 5);
    // The first read ends 200 ms after the fourth byte; four silent reads follow.
    EXPECT_EQ(at_box[0].time, in.times.back() + kInterval + 4 * kFiveByteRead);
    EXPECT_EQ(ToAmp(start).bytes, kWriteCont);
}

// The bytes of a short reply are not kept: "CONT" and, after a pause, a
// whole "DISP\n" pass at the second read (keeping "CONT" would fail it).
TEST_F(NegotiateTest, ShortReplyIsDropped) {
    ScriptedLine line;
    ScriptedFirmware(line, Text("CONT"), Text("DISP\n"));
    const std::size_t before = line.written.size();

    EXPECT_EQ(form->Negotiate(1, 0), 1);

    EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), 2);
    EXPECT_TRUE(boxes.calls.empty());
    EXPECT_EQ(Bytes(line.written.begin() + static_cast<std::ptrdiff_t>(before), line.written.end()), kWriteCont);
}

// However many reads it takes, the command goes out once: a reply 600 ms late
// is taken by the third read; no reply at all is error 4 after five reads
// (1.125 s), the bar at its maximum of 5.
TEST_F(NegotiateTest, CommandWrittenOnce) {
    struct Row {
        const char* fault;
        int result;
        int bar;
    };
    for (const Row& row : {Row{"late:display:name=600", 1, 3}, Row{"silent:display:name", 0, 5}}) {
        SCOPED_TRACE(row.fault);
        Firmware(WithFaults({row.fault}), false);
        const Micros start = Now();

        EXPECT_EQ(form->Negotiate(2, 0), row.result);

        EXPECT_EQ(ToAmp(start).bytes, kWriteFlash);
        if (row.result) {
            EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), row.bar);
            EXPECT_EQ(ToHost(start).bytes, Text("DISP\n"));
            form->ReportError(99);
        } else {
            ExpectError(4, kDisplayStatus);
            ASSERT_EQ(at_box.size(), 1u);
            EXPECT_EQ(at_box[0].bar1, row.bar);
            EXPECT_EQ(at_box[0].time - CommandLeft(start), 5 * kFiveByteRead);
            EXPECT_TRUE(ToHost(start).bytes.empty());
        }
    }
}

TEST_F(NegotiateTest, CommandCannotBeWritten) {
    Firmware({}, false);
    const Micros start = Now();
    platform::FailWin32Call("WriteFile");
    EXPECT_EQ(form->Negotiate(1, 0), 0);
    ExpectError(1, kDisplayStatus);
    EXPECT_TRUE(ToAmp(start).bytes.empty());
    EXPECT_EQ(amp->relay(), amplifier::Relay::kNone);
}

}  // namespace
}  // namespace ampflash::test
