// Program data transfer: a section of the update file in 32-byte blocks
// padded with 0xFF, each answered by its negated sum, closed by an all-0xFF
// block; against the write program the tool has just uploaded, and against
// the CONTROL firmware for the decoder flash.
#include <gtest/gtest.h>  // first: the Windows build routes Win32 names it also uses

#include <string>
#include <vector>

#include "platform/serial/port_failure.h"
#include "platform/win32/call_hooks.h"
#include "tests/protocol/exchange_test.h"
#include "tests/protocol/scripted_line.h"

namespace ampflash::test {
namespace {

using amplifier::Target;

constexpr Micros kOpenRead = 250 * kMs;
constexpr Micros kOneByteRead = 205 * kMs;
const char* const kStatus[] = {"Loading DISPLAY Program ...", "Loading CONTROL Program ...",
                               "Loading DECODER Program ..."};

// A section of `n` bytes that differs in every block.
Bytes Section(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + 3);
    return b;
}

// The blocks the tool must send for `data`: 32-byte blocks padded with 0xFF,
// then one of 32 bytes 0xFF.
std::vector<Bytes> Blocks(const Bytes& data) {
    std::vector<Bytes> blocks;
    for (std::size_t at = 0; at < data.size(); at += 32) {
        Bytes b(32, 0xFF);
        for (std::size_t i = 0; i < 32 && at + i < data.size(); ++i) b[i] = data[at + i];
        blocks.push_back(b);
    }
    blocks.push_back(Bytes(32, 0xFF));
    return blocks;
}

std::uint8_t NegatedSum(const Bytes& block) {
    unsigned sum = 0;
    for (std::uint8_t b : block) sum += b;
    return static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
}

Bytes Joined(const std::vector<Bytes>& blocks, std::size_t count) {
    Bytes all;
    for (std::size_t i = 0; i < count && i < blocks.size(); ++i) all.insert(all.end(), blocks[i].begin(), blocks[i].end());
    return all;
}

Bytes Replies(const std::vector<Bytes>& blocks, std::size_t count) {
    Bytes r;
    for (std::size_t i = 0; i < count && i < blocks.size(); ++i) r.push_back(NegatedSum(blocks[i]));
    return r;
}

class SendProgramTest : public ExchangeTest {
protected:
    void AcceptSections(const Bytes& display, const Bytes& decoder = {0x42}) {
        updatefile::UpdateFileBuilder b;
        b.ForFileType(1).Title("SECTIONS").SumBytes(1, 2, 3).Display(display).Control({0x11}).Decoder(decoder);
        file_bytes_ = b.Build().bytes;
        AcceptFile(b);
    }
    // The DISPLAY sequence up to the running write program, then the file at
    // the DISPLAY section and the overall bar ready to count blocks.
    void WriteProgramRunning(int rate, amplifier::Config config = {}) {
        StartAmplifier(std::move(config));
        ASSERT_EQ(form->AdjustBaudRate(0, rate < 19200 ? rate : 19200, 0), 1);
        ASSERT_EQ(form->EraseFlash(), 1);
        ASSERT_EQ(form->LoadWriteProgram(rate), 1);
        SeekToSection(0);
        ReadyOverallBar();
        ClearRecords();
    }
    // The DECODER sequence up to the end of the decoder flash erase.
    void DecoderErased(int rate, amplifier::Config config) {
        config.timing.decoder_erase = 0;
        StartAmplifier(std::move(config));
        ASSERT_EQ(form->AdjustBaudRate(0, rate, 1), 1);
        ASSERT_EQ(form->Negotiate(2, 0), 1);
        ASSERT_EQ(form->AdjustBaudRate(0, rate, 1), 1);
        ASSERT_EQ(form->Negotiate(2, 1), 1);
        ASSERT_EQ(form->EraseDecoderFlash(), 1);
        SeekToSection(2);
        ReadyOverallBar();
        ClearRecords();
    }
    void ReadyOverallBar() {
        form->ProgressBar2->Min = 0;
        form->ProgressBar2->Max = 1'000'000;
        form->ProgressBar2->Step = 1;
        form->ProgressBar2->Position = 0;
    }
    long FilePosition() { return static_cast<long>(SetFilePointer(form->hWriteFile, 0, nullptr, FILE_CURRENT)); }
    // Samples taken as the tool wrote to the port (not to a file).
    std::vector<int> Bar1AtPortWrites() const {
        std::vector<int> v;
        for (const CallSample& c : calls)
            if (c.function == "WriteFile" && c.handle != form->hWriteFile) v.push_back(c.at.bar1);
        return v;
    }
    int FileReads() const {
        int n = 0;
        for (const CallSample& c : calls) n += c.function == "ReadFile" && c.handle == form->hWriteFile;
        return n;
    }
    // Bytes of the file from a section's start.
    Bytes FileFrom(long start, std::size_t n) const {
        return Bytes(file_bytes_.begin() + start, file_bytes_.begin() + start + static_cast<long>(n));
    }

    Bytes file_bytes_;
};

// Block counts, padding and replies for the smallest sizes; the bar's
// maximum and its one step per block; one byte per file read; the port
// opened again at the full rate; the blocks in the CPU's flash.
TEST_F(SendProgramTest, SectionSizes) {
    struct Row {
        std::size_t size;
        int rate;
        int target;  // chooses the status text only
        bool zeros;
        std::vector<int> bar1;  // the per-step bar as each block is written
    };
    const Row rows[] = {
        {0, 19200, 0, false, {0}},  // only the all-0xFF block; nothing read from the file
        {1, 57600, 1, false, {0, 0}},
        {64, 38400, 2, false, {1, 2, 0}},
        {65, 9600, 0, false, {1, 2, 0, 1}},
        {64, 57600, 0, true, {1, 2, 0}},  // blocks of 0x00 answered by 0x00
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.size << " bytes at " << row.rate << (row.zeros ? ", zeros" : ""));
        const Bytes section = row.zeros ? Bytes(row.size, 0x00) : Section(row.size);
        AcceptSections(section);
        WriteProgramRunning(row.rate);
        WatchCalls({"WriteFile", "ReadFile"});
        const long from = FilePosition();
        const Micros start = Now();

        ASSERT_EQ(form->SendProgram(0, row.rate, row.target, static_cast<unsigned>(row.size)), 1);

        const std::vector<Bytes> blocks = Blocks(section);
        ASSERT_EQ(blocks.size(), row.bar1.size());
        const Traffic out = ToAmp(start), in = ToHost(start);
        EXPECT_EQ(out.bytes, Joined(blocks, blocks.size()));
        EXPECT_EQ(in.bytes, Replies(blocks, blocks.size()));
        EXPECT_EQ(in.bytes.back(), 0x20);
        if (row.zeros) {
            EXPECT_EQ(in.bytes, Bytes({0x00, 0x00, 0x20}));
        }
        // Stop and wait: a block goes only after the reply to the one before.
        for (std::size_t k = 1; k < blocks.size() && 32 * k < out.times.size(); ++k)
            EXPECT_GT(out.times[32 * k], in.times[k - 1]) << "block " << k;
        // At the full rate, on a port opened afresh for it.
        for (const amplifier::LineRecord& r : amp->transcript())
            if (r.kind == amplifier::LineRecord::Kind::kToAmp && r.time > start) {
                EXPECT_EQ(r.rate, static_cast<std::uint32_t>(row.rate));
                EXPECT_FALSE(r.garbled);
            }
        const auto sessions = PortSessions();
        ASSERT_GE(sessions.size(), 2u);
        EXPECT_EQ(sessions[sessions.size() - 2].closed, start);
        EXPECT_EQ(sessions.back().opened, start);
        EXPECT_EQ(sessions.back().closed, -1);
        EXPECT_EQ(out.times[0], start + kOpenRead + ByteTimeAt(static_cast<std::uint32_t>(row.rate)));
        EXPECT_EQ(Now(), in.times.back());
        EXPECT_EQ(form->CommOpen, 1);

        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Max), static_cast<int>(row.size / 32));
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Min), 0);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Step), 1);
        EXPECT_TRUE(form->ProgressBar1->Visible);
        EXPECT_EQ(Bar1AtPortWrites(), row.bar1);
        EXPECT_EQ(static_cast<int>(form->ProgressBar2->Position), static_cast<int>(blocks.size()));
        EXPECT_EQ(std::string(form->StatusBar1->SimpleText), kStatus[row.target]);
        ASSERT_FALSE(samples.empty());
        EXPECT_EQ(samples[0].status, kStatus[row.target]);

        EXPECT_EQ(FileReads(), static_cast<int>(row.size));
        EXPECT_EQ(FilePosition(), from + static_cast<long>(row.size));
        const auto flash = amp->Flash(Target::kDisplay);
        EXPECT_EQ(Bytes(flash.begin(), flash.begin() + static_cast<long>(row.size)), section);
        EXPECT_EQ(Bytes(flash.begin() + static_cast<long>(row.size), flash.begin() + static_cast<long>(row.size) + 64),
                  Bytes(64, 0xFF));
        EXPECT_TRUE(boxes.calls.empty());
        form->ReportError(99);
    }
}

// 2,097,152 bytes (65536 blocks) into the decoder flash: the bar's maximum
// keeps only the low 16 bits of 65536 and is 0, so the bar stays at 0;
// 65537 blocks in all, a repaint every 1024 bytes, the 0xFF block included.
TEST_F(SendProgramTest, TwoMebibytes) {
    constexpr std::size_t kSize = 2'097'152;
    const Bytes section = Section(kSize);
    AcceptSections({0x01}, section);
    amplifier::Config c;
    c.transcript_limit = 4096;
    DecoderErased(57600, c);

    ASSERT_EQ(form->SendProgram(0, 57600, 2, kSize), 1);

    EXPECT_EQ(static_cast<int>(form->ProgressBar1->Max), 0);
    EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), 0);
    EXPECT_EQ(static_cast<int>(form->ProgressBar2->Position), 65537);
    ASSERT_EQ(samples.size(), kSize / 1024 + 1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].bar1, 0) << i;
        EXPECT_EQ(samples[i].bar2, static_cast<int>(32 * i + 1)) << i;
    }
    const auto flash = amp->Flash(Target::kDecoder);
    EXPECT_TRUE(std::equal(section.begin(), section.end(), flash.begin()));
    EXPECT_EQ(Bytes(flash.begin() + kSize, flash.begin() + kSize + 64), Bytes(64, 0xFF));
    const Bytes out = ToAmp().bytes;
    ASSERT_GE(out.size(), 64u);
    EXPECT_EQ(Bytes(out.end() - 64, out.end() - 32), Bytes(section.end() - 32, section.end()));
    EXPECT_EQ(Bytes(out.end() - 32, out.end()), Bytes(32, 0xFF));
    EXPECT_EQ(ToHost().bytes.back(), 0x20);
    EXPECT_TRUE(boxes.calls.empty());
}

// Repaints at the first block and whenever the count of bytes read so far is
// a multiple of 1024 at the start of a block; none in between.
TEST_F(SendProgramTest, RepaintsEvery1024Bytes) {
    struct Row {
        std::size_t size;
        std::vector<int> blocks;  // the blocks (1-based) that repaint
    };
    const Row rows[] = {
        {1023, {1}},
        {1024, {1, 33}},  // the all-0xFF block starts at 1024
        {2048, {1, 33, 65}},
        {2112, {1, 33, 65}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.size);
        AcceptSections(Section(row.size));
        WriteProgramRunning(57600);

        ASSERT_EQ(form->SendProgram(0, 57600, 0, static_cast<unsigned>(row.size)), 1);

        std::vector<int> at;
        for (const Sample& s : samples) at.push_back(s.bar2);
        EXPECT_EQ(at, row.blocks);
        form->ReportError(99);
    }
}

// The file ends before the section does: error 11 at the first missing byte,
// after the blocks before it were sent and acknowledged.
TEST_F(SendProgramTest, FileEndsInsideTheSection) {
    struct Row {
        std::size_t decoder;   // the file holds 2 more bytes after it
        std::size_t acked;     // whole blocks sent before the missing byte
    };
    for (const Row& row : {Row{60, 1}, Row{62, 2}}) {
        SCOPED_TRACE(row.decoder);
        AcceptSections(Section(70), Section(row.decoder));
        WriteProgramRunning(19200);
        SeekToSection(2);
        const Micros start = Now();

        EXPECT_EQ(form->SendProgram(0, 19200, 2, 100), 0);

        const std::vector<Bytes> blocks = Blocks(FileFrom(form->FileInfo.DecoderStart, row.decoder + 2));
        EXPECT_EQ(ToAmp(start).bytes, Joined(blocks, row.acked));
        EXPECT_EQ(ToHost(start).bytes, Replies(blocks, row.acked));
        ExpectError(11, kStatus[2]);
        ASSERT_EQ(at_box.size(), 1u);
        EXPECT_EQ(at_box[0].bar2, static_cast<int>(row.acked + 1));
    }
}

// A wrong reply (error 12) or none (error 10) at block k, the all-0xFF block
// included: the blocks up to k were sent, no block twice.
TEST_F(SendProgramTest, BadOrMissingReply) {
    struct Row {
        const char* fault;
        int error;
        std::size_t block;
    };
    const Row rows[] = {
        {"wrong:display:checksum:0", 12, 0},  {"wrong:display:checksum:2", 12, 2},
        {"wrong:display:checksum:3", 12, 3},  {"wrong:display:checksum:1=0x00", 12, 1},
        {"silent:display:checksum:0", 10, 0}, {"silent:display:checksum:2", 10, 2},
        {"silent:display:checksum:3", 10, 3},
        // At the chip: the program fails at its start (no flash write
        // enable), drops a damaged byte and waits for one more, or is still
        // programming a unit of 32 pulses when the next block's bytes come.
        {"fwe-low:display", 12, 0}, {"framing:display:40", 10, 1},
        {"weak:display:1=32", 10, 2},
    };
    const Bytes section = Section(96);  // three data blocks, then the 0xFF block (3)
    const std::vector<Bytes> blocks = Blocks(section);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        AcceptSections(section);
        WriteProgramRunning(57600, WithFaults({row.fault}));
        const Micros start = Now();

        EXPECT_EQ(form->SendProgram(0, 57600, 0, 96), 0);

        const Traffic out = ToAmp(start), in = ToHost(start);
        EXPECT_EQ(out.bytes, Joined(blocks, row.block + 1));
        ExpectError(row.error, kStatus[0]);
        ASSERT_EQ(at_box.size(), 1u);
        if (row.error == 12) {
            ASSERT_EQ(in.bytes.size(), row.block + 1);
            EXPECT_EQ(Bytes(in.bytes.begin(), in.bytes.end() - 1), Replies(blocks, row.block));
            EXPECT_NE(in.bytes.back(), NegatedSum(blocks[row.block]));
            EXPECT_EQ(at_box[0].time, in.times.back());
        } else {
            EXPECT_EQ(in.bytes, Replies(blocks, row.block));
            EXPECT_EQ(at_box[0].time, out.times.back() + kOneByteRead);
        }
    }
}

// A receiver that answers with the plain sum instead of its negation passes
// only blocks whose sum is 0 or 0x80; the all-0xFF block (sum 0xE0) fails.
TEST_F(SendProgramTest, PlainSumReceiver) {
    struct Row {
        Bytes section;
        std::size_t failing_block;
    };
    Bytes sum80(32, 0x00);
    sum80[0] = 0x80;
    Bytes sum01(32, 0x00);
    sum01[5] = 0x01;
    const Row rows[] = {{Bytes(32, 0x00), 1}, {sum80, 1}, {sum01, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.failing_block);
        AcceptSections(row.section);
        SeekToSection(0);
        ScriptedLine line;
        line.on_write = [&line](const Bytes& b) {
            unsigned sum = 0;
            for (std::uint8_t x : b) sum += x;
            line.Send(20, {static_cast<std::uint8_t>(sum)});
        };
        SetEnvironment("AMPFLASH_COM1", "script:plain");
        ClearRecords();

        EXPECT_EQ(form->SendProgram(0, 57600, 0, 32), 0);

        EXPECT_EQ(line.written, Joined(Blocks(row.section), row.failing_block + 1));
        ExpectError(12, kStatus[0]);
    }
}

// A block that cannot be written (the line dropped after block k's reply) is
// error 1; a failed file read is error 9.
TEST_F(SendProgramTest, WriteOrFileReadFails) {
    const Bytes section = Section(96);
    const std::vector<Bytes> blocks = Blocks(section);
    struct Row {
        const char* fault;        // of the model, or nullptr
        const char* fail_call;    // a Win32 call that fails, or nullptr
        int skip;
        int error;
        std::size_t sent;         // blocks on the line
    };
    const Row rows[] = {
        {"drop:display:0", nullptr, 0, 1, 1},
        {"drop:display:2", nullptr, 0, 1, 3},
        // The opening's scratch read, block 1's 32 file reads and its reply,
        // then the fifth byte of block 2.
        {nullptr, "ReadFile", 1 + 32 + 1 + 4, 9, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault ? row.fault : row.fail_call);
        AcceptSections(section);
        WriteProgramRunning(57600, row.fault ? WithFaults({row.fault}) : amplifier::Config{});
        const Micros start = Now();
        if (row.fail_call) platform::FailWin32Call(row.fail_call, row.skip);

        EXPECT_EQ(form->SendProgram(0, 57600, 0, 96), 0);

        EXPECT_EQ(ToAmp(start).bytes, Joined(blocks, row.sent));
        EXPECT_EQ(ToHost(start).bytes, Replies(blocks, row.sent));
        ExpectError(row.error, kStatus[0]);
        // What a front end may say under the box: the line went, or nothing.
        const auto lost = platform::TakePortFailure();
        if (row.fault) {
            ASSERT_TRUE(lost);
            EXPECT_EQ(lost->kind, platform::PortFailureKind::kLineLost);
            EXPECT_EQ(lost->reason, "the simulated line dropped");
        } else {
            EXPECT_FALSE(lost) << lost->reason;
        }
        platform::ClearWin32CallHooks();
    }
}

// The port cannot be opened at the rate: the port's box, then error 0, and
// no port object afterwards; the object open before was closed first.
TEST_F(SendProgramTest, PortFailsToOpen) {
    struct Row {
        const char* call;
        const char* port_box;
    };
    for (const Row& row : {Row{"CreateFileA", "Can Not Open Com Port"}, Row{"SetCommState", "Can Not Set DCB"}}) {
        SCOPED_TRACE(row.call);
        AcceptSections(Section(40));
        WriteProgramRunning(57600);
        const std::size_t before = PortSessions().size();
        const Micros start = Now();
        platform::FailWin32Call(row.call);

        EXPECT_EQ(form->SendProgram(0, 57600, 0, 40), 0);

        ASSERT_EQ(boxes.calls.size(), 2u);
        EXPECT_EQ(boxes.calls[0].text, row.port_box);
        EXPECT_EQ(boxes.calls[0].caption, "RS232-C ERROR !");
        ExpectErrorBox(0);
        ExpectReset(kStatus[0]);
        EXPECT_TRUE(ToAmp(start).bytes.empty());
        // The write program's port closed first; a refused rate held the
        // new one until the error closed it.
        const auto sessions = PortSessions();
        ASSERT_EQ(sessions.size(), before + (std::string(row.call) == "SetCommState" ? 1 : 0));
        EXPECT_EQ(sessions[before - 1].closed, start);
        platform::ClearWin32CallHooks();
    }
}

}  // namespace
}  // namespace ampflash::test
