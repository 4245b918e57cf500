// ReadFile and WriteFile on a port follow COMMTIMEOUTS exactly, timed on the
// virtual clock against a scripted line.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_line.h"
#include "platform/win32/windows.h"

namespace {

using fake::Ms;
using platform::Micros;

// The tables use kMax as MAXDWORD, the DWORD maximum that COMMTIMEOUTS fields take as a special
// value.
constexpr DWORD kMax = 0xFFFFFFFFu;

// One scripted delivery: `count` bytes land together at `at_ms` virtual milliseconds.
struct Arrival {
    std::int64_t at_ms;
    int count;  // that many bytes at once
};

// One ReadFile scenario: the time-outs set before reading, the byte count asked for, and the count
// and virtual time at which the read must return.
struct ReadCase {
    const char* what;
    COMMTIMEOUTS timeouts;
    DWORD n;
    std::vector<Arrival> arrivals;
    DWORD expect_count;
    std::int64_t expect_return_ms;
};

// Each test starts with its own virtual clock installed as the platform clock and a handle opened
// on a fake line named "t". TearDown drops the registry's lines so none carry over to the next
// test.
class CommTimeouts : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override {
        Close();
        platform::SetClock(nullptr);
        fake::UninstallAll();
    }

    // A new line and an open handle on it, at virtual time 0.
    void Fresh(Micros byte_time = 0, std::size_t capacity = std::numeric_limits<std::size_t>::max()) {
        // Closing before replacing the clock matters: the old device logs "Closed" through its
        // line's reference to the old clock, which must still exist.
        Close();
        clock_ = std::make_unique<platform::VirtualClock>();
        platform::SetClock(clock_.get());
        line_ = std::make_shared<fake::Line>(*clock_);
        line_->byte_time = byte_time;
        line_->write_capacity = capacity;
        // Install replaces any earlier "t", so the handle opened next reaches this new line.
        fake::Install("t", line_);
        h_ = CreateFileA("fake:t", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // An ASSERT in a helper only leaves Fresh, not the calling test.
        ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    }
    void Close() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    Micros Now() const { return clock_->Now(); }

    std::unique_ptr<platform::VirtualClock> clock_;
    std::shared_ptr<fake::Line> line_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The system's own settings are {200, 5, 200}: a read of n bytes gives up at
// 5 n + 200 ms, or 200 ms after a byte with no further byte.
const ReadCase kReadCases[] = {
    {"silent line, 1 byte: 5*1+200", {200, 5, 200, 0, 0}, 1, {}, 0, 205},
    {"silent line, 3 bytes: 5*3+200", {200, 5, 200, 0, 0}, 3, {}, 0, 215},
    {"silent line, 10 bytes: 5*10+200", {200, 5, 200, 0, 0}, 10, {}, 0, 250},
    {"all bytes at once return at once", {200, 5, 200, 0, 0}, 4, {{10, 4}}, 4, 10},
    {"bytes within the interval, the total ends it", {200, 5, 200, 0, 0}, 3, {{0, 1}, {150, 1}, {300, 1}}, 2, 215},
    {"a gap longer than the interval ends it", {200, 5, 200, 0, 0}, 100, {{10, 1}, {100, 1}, {301, 1}}, 2, 300},
    {"a gap of exactly the interval is not more than it", {200, 0, 0, 0, 0}, 3, {{0, 1}, {200, 1}}, 2, 400},
    {"a gap 1 ms over the interval", {200, 0, 0, 0, 0}, 3, {{0, 1}, {201, 1}}, 1, 200},
    {"the interval starts only with the first byte", {200, 0, 1000, 0, 0}, 2, {{500, 1}}, 1, 700},
    {"the total bounds a late first byte", {200, 0, 1000, 0, 0}, 2, {{1001, 1}}, 0, 1000},
    {"multiplier alone", {0, 10, 0, 0, 0}, 3, {}, 0, 30},
    {"no time-outs: waits for every byte", {0, 0, 0, 0, 0}, 2, {{1000, 1}, {5000, 1}}, 2, 5000},
    {"MAXDWORD,0,0: what is there, at once", {kMax, 0, 0, 0, 0}, 5, {{0, 2}, {10, 1}}, 2, 0},
    {"MAXDWORD,0,0 on a silent line", {kMax, 0, 0, 0, 0}, 5, {{10, 1}}, 0, 0},
    {"MAXDWORD,MAXDWORD,c: returns with the first bytes", {kMax, kMax, 300, 0, 0}, 5, {{100, 2}, {150, 1}}, 2, 100},
    {"MAXDWORD,MAXDWORD,c: bytes already there", {kMax, kMax, 300, 0, 0}, 5, {{0, 3}}, 3, 0},
    {"MAXDWORD,MAXDWORD,c on a silent line", {kMax, kMax, 300, 0, 0}, 5, {}, 0, 300},
};

// Worked example, "bytes within the interval": n=3 gives a total of 5*3+200 = 215 ms; bytes at 0
// and 150 stay within the 200 ms interval, the third at 300 is past 215, so 2 bytes come back at
// 215. Each case calls Fresh, so arrivals and time restart at 0.
TEST_F(CommTimeouts, ReadEndsExactlyWhereTheTimeoutsSay) {
    for (const ReadCase& c : kReadCases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // Bytes are numbered from 0x40 across all arrivals, so the check below proves the earliest
        // bytes came back in order.
        std::uint8_t value = 0x40;
        for (const Arrival& a : c.arrivals) {
            std::vector<std::uint8_t> bytes;
            for (int i = 0; i < a.count; ++i) bytes.push_back(value++);
            line_->Arrive(Ms(a.at_ms), bytes);
        }
        COMMTIMEOUTS t = c.timeouts;
        ASSERT_EQ(SetCommTimeouts(h_, &t), TRUE);

        // The 0xEE fill and 12345 count keep stale values from passing as results.
        std::vector<std::uint8_t> buf(c.n, 0xEE);
        DWORD got = 12345;
        EXPECT_EQ(ReadFile(h_, buf.data(), c.n, &got, nullptr), TRUE);
        EXPECT_EQ(got, c.expect_count);
        EXPECT_EQ(Now(), Ms(c.expect_return_ms));
        for (DWORD i = 0; i < got; ++i) EXPECT_EQ(buf[i], 0x40 + i) << "byte " << i;
    }
}

// The interval (200 ms after the bytes at 0) ends the first read before its total of 215. A second
// 1-byte read times out empty at 200+205 = 405. The third read's total reaches 610, so byte 3
// arriving at 600 ends it.
TEST_F(CommTimeouts, ShortReadConsumesWhatArrived) {
    line_->Arrive(Ms(0), {1, 2});
    line_->Arrive(Ms(600), {3});
    COMMTIMEOUTS t{200, 5, 200, 5, 200};
    ASSERT_EQ(SetCommTimeouts(h_, &t), TRUE);
    std::uint8_t buf[3] = {};
    DWORD got = 0;
    ASSERT_EQ(ReadFile(h_, buf, 3, &got, nullptr), TRUE);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(Now(), Ms(200));
    // The next read sees only what came after.
    ASSERT_EQ(ReadFile(h_, buf, 1, &got, nullptr), TRUE);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(ReadFile(h_, buf, 1, &got, nullptr), TRUE);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(Now(), Ms(600));
}

// The multiplier and constant set only the write total; byte_time and capacity pace and limit the
// fake line.
struct WriteCase {
    const char* what;
    DWORD multiplier, constant;
    Micros byte_time;
    std::size_t capacity;
    DWORD n;
    DWORD expect_count;
    std::int64_t expect_return_ms;
};

// Example "50 ms a byte": the total is 5*10+200 = 250 ms, and 250/50 = 5 bytes fit. "Stalls after
// 3": the 3 bytes go at once, then the write waits out the total.
TEST_F(CommTimeouts, WriteEndsAtTheTotalTimeout) {
    const std::size_t kAll = std::numeric_limits<std::size_t>::max();
    const WriteCase cases[] = {
        {"a line that takes everything at once", 5, 200, 0, kAll, 10, 10, 0},
        {"2 ms a byte, well within 5*10+200", 5, 200, Ms(2), kAll, 10, 10, 20},
        {"50 ms a byte: 5 bytes by 250 ms", 5, 200, Ms(50), kAll, 10, 5, 250},
        {"the line stalls after 3 bytes", 5, 200, 0, 3, 10, 3, 250},
        {"no time-out: takes as long as it takes", 0, 0, Ms(50), kAll, 10, 10, 500},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(c.byte_time, c.capacity);
        // The read fields are zero because this test only writes.
        COMMTIMEOUTS t{0, 0, 0, c.multiplier, c.constant};
        ASSERT_EQ(SetCommTimeouts(h_, &t), TRUE);
        std::vector<std::uint8_t> data(c.n);
        for (DWORD i = 0; i < c.n; ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
        DWORD put = 12345;
        EXPECT_EQ(WriteFile(h_, data.data(), c.n, &put, nullptr), TRUE);
        EXPECT_EQ(put, c.expect_count);
        EXPECT_EQ(Now(), Ms(c.expect_return_ms));
        // The line must hold exactly the prefix the call reported as written.
        EXPECT_EQ(line_->written, std::vector<std::uint8_t>(data.begin(), data.begin() + c.expect_count));
    }
}

// read_error and write_error make the fake device fail. The count is preset to 99 so a count left
// unset would show.
TEST_F(CommTimeouts, ALineThatIsGoneFailsTheTransfer) {
    COMMTIMEOUTS t{200, 5, 200, 5, 200};
    ASSERT_EQ(SetCommTimeouts(h_, &t), TRUE);
    std::uint8_t buf[4] = {1, 2, 3, 4};
    DWORD n = 99;
    line_->read_error = true;
    EXPECT_EQ(ReadFile(h_, buf, 4, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(n, 0u);
    line_->write_error = true;
    n = 99;
    EXPECT_EQ(WriteFile(h_, buf, 4, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(n, 0u);
}

// All three read fields at MAXDWORD, or a null pointer, must be refused.
TEST_F(CommTimeouts, TimeoutsThatWin32RefusesAreRefused) {
    COMMTIMEOUTS all_max{kMax, kMax, kMax, 0, 0};
    EXPECT_EQ(SetCommTimeouts(h_, &all_max), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetCommTimeouts(h_, nullptr), FALSE);
    // The earlier setting stays: a silent 1-byte read under all zeros would
    // never end, so check with a known one first.
    COMMTIMEOUTS ok{200, 5, 200, 5, 200};
    ASSERT_EQ(SetCommTimeouts(h_, &ok), TRUE);
    EXPECT_EQ(SetCommTimeouts(h_, &all_max), FALSE);
    std::uint8_t b;
    DWORD n = 0;
    // A silent 1-byte read ending at 5*1+200 = 205 ms shows the {200,5,200} setting survived the
    // refused call.
    EXPECT_EQ(ReadFile(h_, &b, 1, &n, nullptr), TRUE);
    EXPECT_EQ(Now(), Ms(205));
}

// The preset count of 7 catches an unset result, and time staying at 0 shows neither call waited.
TEST_F(CommTimeouts, ZeroByteTransfersReturnAtOnce) {
    COMMTIMEOUTS t{200, 5, 200, 5, 200};
    ASSERT_EQ(SetCommTimeouts(h_, &t), TRUE);
    std::uint8_t b = 0;
    DWORD n = 7;
    EXPECT_EQ(ReadFile(h_, &b, 0, &n, nullptr), TRUE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(WriteFile(h_, &b, 0, &n, nullptr), TRUE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Now(), 0);
}

}  // namespace
