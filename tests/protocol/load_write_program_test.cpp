// Upload of the flash write program into a CPU in boot mode, against the
// simulated amplifier's boot ROM: the image by rate with its bit-rate byte,
// the 73-byte blocks and their echoes, the closing 0xAA, the bar, and every
// error through a fault of the amplifier.
#include <gtest/gtest.h>  // first: the Windows build routes Win32 names it also uses

#include <string>
#include <vector>

#include "platform/win32/call_hooks.h"
#include "protocol/write_programs.h"
#include "tests/protocol/exchange_test.h"
#include "tests/protocol/scripted_line.h"

namespace ampflash::test {
namespace {

using amplifier::Target;

constexpr char kStatus[] = "Loading flash write program ...";
constexpr std::uint32_t kBootRateLimit = 19200;
// The write program's first instructions, up to its write of the bit-rate
// register: some 30 states of the CPU's clock.
constexpr Micros kProgramStartUp = 10;

std::uint32_t BootRate(std::uint32_t rate) { return rate < kBootRateLimit ? rate : kBootRateLimit; }

// The image as the tool must send it for a selected rate.
Bytes ImageFor(std::uint32_t rate) {
    if (rate == 57600 || rate == 38400) {
        Bytes b(HighRateWriteProgram, HighRateWriteProgram + kHighRateWriteProgramSize);
        b[43] = rate == 57600 ? 0x0A : 0x0F;
        return b;
    }
    return Bytes(LowRateWriteProgram, LowRateWriteProgram + kLowRateWriteProgramSize);
}

// Sizes of the bursts the host sent: bytes back to back belong to one write.
std::vector<std::size_t> Bursts(const Traffic& t, std::uint32_t rate) {
    std::vector<std::size_t> sizes;
    const Micros gap = ByteTimeAt(rate) * 3 / 2;
    for (std::size_t i = 0; i < t.times.size(); ++i) {
        if (i == 0 || t.times[i] - t.times[i - 1] > gap)
            sizes.push_back(1);
        else
            ++sizes.back();
    }
    return sizes;
}

class LoadWriteProgramTest : public ExchangeTest {
protected:
    // The DISPLAY CPU in boot mode at the boot rate for `rate`, its flash erased.
    void Erased(std::uint32_t rate, amplifier::Config config = {}) {
        StartAmplifier(std::move(config));
        ASSERT_EQ(form->AdjustBaudRate(0, static_cast<int>(BootRate(rate)), 0), 1);
        ASSERT_EQ(form->EraseFlash(), 1);
        ClearRecords();
    }
};

TEST_F(LoadWriteProgramTest, UploadAtEachRate) {
    struct Row {
        std::uint32_t rate;
        Bytes size;
        std::uint8_t byte43;
        std::vector<std::size_t> bursts;  // size bytes, then the blocks
        std::vector<int> bar;             // the bar as each is written
        int bar_after;
    };
    const std::vector<std::size_t> high = {2, 73, 73, 73, 73, 73, 73, 73, 73, 73, 73, 8};
    const std::vector<std::size_t> low = {2, 73, 73, 73, 73, 73, 73, 73, 73, 73, 73};
    const Row rows[] = {
        {57600, {0x02, 0xE2}, 0x0A, high, {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}, 1},
        {38400, {0x02, 0xE2}, 0x0F, high, {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}, 1},
        {19200, {0x02, 0xDA}, 0x80, low, {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
        {9600, {0x02, 0xDA}, 0x80, low, {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        Erased(row.rate);
        WatchCalls({"WriteFile"});
        const std::size_t sessions = PortSessions().size();
        const Micros start = Now();

        ASSERT_EQ(form->LoadWriteProgram(static_cast<int>(row.rate)), 1);

        const Bytes image = ImageFor(row.rate);
        const Traffic out = ToAmp(start), in = ToHost(start);
        EXPECT_EQ(out.bytes, Cat(row.size, image));
        ASSERT_GT(out.bytes.size(), 45u);
        EXPECT_EQ(out.bytes[2 + 43], row.byte43);
        EXPECT_EQ(in.bytes, Cat(Cat(row.size, image), {0xAA}));
        EXPECT_EQ(Bursts(out, BootRate(row.rate)), row.bursts);
        for (const amplifier::LineRecord& r : amp->transcript())
            if (r.kind == amplifier::LineRecord::Kind::kToAmp && r.time > start) {
                EXPECT_EQ(r.rate, BootRate(row.rate));
            }
        EXPECT_EQ(Now(), in.times.back());  // done as the 0xAA is in

        std::vector<int> bar;
        for (const CallSample& c : calls) bar.push_back(c.at.bar1);
        EXPECT_EQ(bar, row.bar);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), row.bar_after);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Max), 10);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Min), 0);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Step), 1);
        EXPECT_TRUE(form->ProgressBar1->Visible);
        ASSERT_EQ(samples.size(), 1u);  // once, after the status text
        EXPECT_EQ(samples[0].bar1, 1);
        EXPECT_EQ(samples[0].status, kStatus);

        // The same port object, and the CPU runs the program, which sets its
        // channel to the selected rate in its first instructions.
        EXPECT_EQ(form->CommOpen, 1);
        EXPECT_EQ(PortSessions().size(), sessions);
        EXPECT_EQ(amp->State(Target::kDisplay), amplifier::CpuState::kWriteProgram);
        amp->AdvanceTo(Now() + kProgramStartUp);
        EXPECT_EQ(amp->ChannelRate(Target::kDisplay), row.rate);
        EXPECT_TRUE(boxes.calls.empty());
        form->ReportError(99);
    }
}

// Every error of the upload, each through a fault of the amplifier (or a
// write that fails): the bytes sent up to it, the box, the reset window, and
// for the waits the time the read gave up.
TEST_F(LoadWriteProgramTest, Errors) {
    enum class Wait { kNone, kAfterLastOut, kAfterLastIn };
    struct Row {
        const char* what;
        std::uint32_t rate;
        std::vector<std::string> faults;  // of the model
        int fail_write;         // the WriteFile call that fails, or -1
        int error;
        std::size_t blocks;     // image blocks sent (-1: not even the size)
        Wait wait;
        Micros waited;
    };
    const Row rows[] = {
        {"size not written", 57600, {}, 0, 1, std::size_t(-1), Wait::kNone, 0},
        {"block 3 not written", 19200, {}, 3, 1, 2, Wait::kNone, 0},
        {"size echo missing", 19200, {"silent:display:size-echo"}, -1, 5, 0, Wait::kAfterLastOut, 210 * kMs},
        {"size echo of one byte", 9600, {"short:display:size-echo"}, -1, 5, 0, Wait::kAfterLastIn, 200 * kMs},
        {"size echo swapped", 19200, {"wrong:display:size-echo"}, -1, 6, 0, Wait::kNone, 0},
        {"block 2 echo stops short", 19200, {"short:display:echo:100"}, -1, 4, 2, Wait::kAfterLastIn, 200 * kMs},
        {"last block echo stops short", 38400, {"silent:display:echo:737", "silent:display:final"}, -1, 4, 11,
         Wait::kAfterLastIn, 200 * kMs},
        // The 0xAA that follows fills the missing place: a verify error.
        {"last block echo short, then 0xAA", 38400, {"silent:display:echo:737"}, -1, 7, 11, Wait::kNone, 0},
        {"block 7 echo differs", 19200, {"wrong:display:echo:500"}, -1, 7, 7, Wait::kNone, 0},
        {"echo of 0x0F for 0x0A", 57600, {"wrong:display:echo:43=0x0F"}, -1, 7, 1, Wait::kNone, 0},
        {"no final byte", 19200, {"silent:display:final"}, -1, 4, 10, Wait::kAfterLastIn, 205 * kMs},
        {"final 0xFF", 57600, {"wrong:display:final"}, -1, 8, 11, Wait::kNone, 0},
        {"final 0x55", 9600, {"wrong:display:final=0x55"}, -1, 8, 10, Wait::kNone, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Erased(row.rate, WithFaults(row.faults));
        if (row.fail_write >= 0) platform::FailWin32Call("WriteFile", row.fail_write);
        const Micros start = Now();

        EXPECT_EQ(form->LoadWriteProgram(static_cast<int>(row.rate)), 0);

        const Bytes image = ImageFor(row.rate);
        const Bytes size = {static_cast<std::uint8_t>(image.size() >> 8), static_cast<std::uint8_t>(image.size())};
        Bytes expected;
        if (row.blocks != std::size_t(-1))
            expected = Cat(size, Bytes(image.begin(), image.begin() + static_cast<long>(std::min(image.size(), row.blocks * 73))));
        const Traffic out = ToAmp(start), in = ToHost(start);
        EXPECT_EQ(out.bytes, expected);
        ExpectError(row.error, kStatus);
        ASSERT_EQ(at_box.size(), 1u);
        if (row.wait == Wait::kAfterLastOut) {
            EXPECT_EQ(at_box[0].time, out.times.back() + row.waited);
        } else if (row.wait == Wait::kAfterLastIn) {
            EXPECT_EQ(at_box[0].time, in.times.back() + row.waited);
        }
        if (row.error == 6) {
            EXPECT_EQ(in.bytes, Bytes({size[1], size[0]}));
        }
        if (row.error == 7 && row.rate == 57600) {
            EXPECT_EQ(out.bytes[2 + 43], 0x0A);
            EXPECT_EQ(in.bytes[2 + 43], 0x0F);
        }
        platform::ClearWin32CallHooks();
    }
}

// Both size bytes are compared (the model can garble only the first, so a
// scripted boot ROM answers here): a wrong one is error 6, a missing one 5.
TEST_F(LoadWriteProgramTest, EachSizeEchoByteCounts) {
    struct Row {
        Bytes echo;
        int error;
    };
    const Row rows[] = {{{0x02, 0xDB}, 6}, {{0x82, 0xDA}, 6}, {{0x02}, 5}, {{}, 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.echo));
        ScriptedLine line;
        line.on_write = [&line, &row](const Bytes& b) {
            if (b == Bytes{0x00}) line.Send(0, {0x00});
            if (b.size() == 2) line.Send(0, row.echo);
        };
        SetEnvironment("AMPFLASH_COM1", "script:bootrom");
        ASSERT_EQ(form->AdjustBaudRate(0, 19200, 1), 1);
        ClearRecords();

        EXPECT_EQ(form->LoadWriteProgram(19200), 0);

        EXPECT_EQ(line.written, Bytes({0x00, 0x02, 0xDA}));  // no block after a bad size echo
        ExpectError(row.error, kStatus);
    }
}

}  // namespace
}  // namespace ampflash::test
