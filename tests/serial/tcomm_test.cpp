// TComm on a scripted line and the virtual clock: the exact calls of Open,
// its boxes at each failing step, all-or-nothing transfers, and the break
// sequence's timing.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_line.h"
#include "serial/Comm.h"
#include "serial_test_util.h"

namespace {

using fake::Event;
using fake::Ms;

// The calls a successful Open makes, in order; the failure test uses a step's position to count
// the calls expected up to it, index plus one.
const std::vector<std::string> kOpenCalls = {"CreateFileA",  "SetupComm",   "GetCommState",
                                              "SetCommState", "EscapeCommFunction", "SetCommMask",
                                              "SetCommTimeouts", "PurgeComm", "ClearCommError", "ReadFile"};

class TCommOnFakeLine : public ::testing::Test {
protected:
    // The fake line runs on the virtual clock and is installed as "amp"; com3_ maps COM3 to
    // "fake:amp", so port 2 in the tests reaches this line.
    void SetUp() override {
        line_ = std::make_shared<fake::Line>(clock_.get());
        fake::Install("amp", line_);
    }
    // Uninstalling keeps a line from one test out of the next.
    void TearDown() override { fake::UninstallAll(); }

    std::vector<std::string> What() const {
        std::vector<std::string> w;
        for (const Event& e : line_->events) w.push_back(e.what);
        return w;
    }

    // Declared before line_, so the clock outlives the line that holds it.
    platform::ScopedVirtualClock clock_;
    testutil::ScopedEnv com3_{"AMPFLASH_COM3", "fake:amp"};
    std::shared_ptr<fake::Line> line_;
};

TEST_F(TCommOnFakeLine, ConstructionOpensNothing) {
    testutil::CallRecorder calls;
    {
        TComm comm;
        EXPECT_EQ(comm.IsOpen, 0);
        EXPECT_EQ(comm.hComm, nullptr);
        // These defaults make a read's total time-out 5 ms per byte plus 200 ms, with a 200 ms
        // limit between bytes.
        EXPECT_EQ(comm.Timeouts.ReadIntervalTimeout, 200u);
        EXPECT_EQ(comm.Timeouts.ReadTotalTimeoutMultiplier, 5u);
        EXPECT_EQ(comm.Timeouts.ReadTotalTimeoutConstant, 200u);
        EXPECT_EQ(comm.Timeouts.WriteTotalTimeoutMultiplier, 5u);
        EXPECT_EQ(comm.Timeouts.WriteTotalTimeoutConstant, 200u);
    }
    EXPECT_TRUE(calls.calls.empty());
    EXPECT_EQ(line_->opened, 0);
}

TEST_F(TCommOnFakeLine, OpenConfiguresTheLineAndReadsAwayTheFirstBytes) {
    testutil::BoxRecorder boxes;
    testutil::CallRecorder calls;
    auto comm = std::make_unique<TComm>();
    ASSERT_EQ(comm->Open(2, 57600), 1);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(comm->IsOpen, 1);
    // The whole call sequence must match, and the open takes 250 ms of virtual time: the 10-byte
    // scratch read at 5*10+200 ms.
    EXPECT_EQ(calls.calls, kOpenCalls);
    EXPECT_EQ(line_->line, (platform::LineSettings{57600, 8, platform::Parity::kNone, platform::StopBits::kOne,
                                                   false, false}));
    // DTR and RTS on by the DCB, DTR again by EscapeCommFunction, both queues
    // emptied; then the 10-byte scratch read on a silent line: 5*10+200 ms.
    EXPECT_EQ(line_->events, (std::vector<Event>{{0, "SetLine 57600 8N1 -"},
                                                 {0, "SetDtr 1"},
                                                 {0, "SetRts 1"},
                                                 {0, "SetDtr 1"},
                                                 {0, "Purge rx tx"}}));
    EXPECT_EQ(clock_.get().Now(), Ms(250));
    // Members Open does not set keep what GetCommState returned.
    EXPECT_EQ(comm->Dcb.XonChar, 0x11);
    EXPECT_EQ(comm->Dcb.XoffChar, 0x13);
    EXPECT_EQ(comm->Dcb.fNull, 0u);
    EXPECT_EQ(comm->Dcb.fBinary, 1u);

    // The destructor closes the handle and does nothing else.
    calls.calls.clear();
    line_->events.clear();
    comm.reset();
    EXPECT_EQ(calls.calls, std::vector<std::string>{"CloseHandle"});
    EXPECT_EQ(What(), std::vector<std::string>{"Closed"});
}

TEST_F(TCommOnFakeLine, BytesDuringOpensScratchReadAreLost) {
    line_->Arrive(Ms(100), {'a', 'b', 'c'});
    line_->Arrive(Ms(400), {'x', 'y', 'z'});
    TComm comm;
    // The open uses 9600 here; the scratch read's time still depends only on byte count, 5*10+200
    // = 250 ms.
    ASSERT_EQ(comm.Open(2, 9600), 1);
    // Three bytes at 100 ms, and the scratch read runs to its total of
    // 5*10+200 ms: they are read away.
    EXPECT_EQ(clock_.get().Now(), Ms(250));
    char buf[3] = {};
    // The later three bytes arrive at 400 ms, so the read waits from 250 ms until they come.
    ASSERT_EQ(comm.Read(buf, 3), 1);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    EXPECT_EQ(clock_.get().Now(), Ms(400));
}

TEST_F(TCommOnFakeLine, OpenStopsAtTheFirstFailingStepWithItsBox) {
    struct Case {
        const char* function;
        const char* text;
        int is_open;
    };
    // is_open is 1 wherever CreateFileA succeeded: the handle stays held though Open returns 0.
    const Case cases[] = {
        {"CreateFileA", "Can Not Open Com Port", 0},
        {"SetupComm", "Can Not Set Com Buffer", 1},
        {"GetCommState", "Can Not Get DCB", 1},
        {"SetCommState", "Can Not Set DCB", 1},
        {"EscapeCommFunction", "Can Not Set DTR", 1},
        {"SetCommMask", "Can Not Set Comm Mask", 1},
        {"SetCommTimeouts", "Can Not Set TimeOut DCB", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Counters are reset per case so the final checks see only this case's open and close.
        line_->opened = line_->closed = 0;
        testutil::BoxRecorder boxes;
        testutil::CallRecorder calls;
        platform::FailWin32Call(c.function);
        auto comm = std::make_unique<TComm>();
        EXPECT_EQ(comm->Open(2, 57600), 0);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, c.text);
        EXPECT_EQ(boxes.boxes[0].caption, "RS232-C ERROR !");
        EXPECT_EQ(boxes.boxes[0].owner, nullptr);
        EXPECT_EQ(boxes.boxes[0].type, MB_OK | MB_ICONWARNING);
        EXPECT_EQ(comm->IsOpen, c.is_open);
        if (!c.is_open) {
            EXPECT_EQ(comm->hComm, INVALID_HANDLE_VALUE);
        }
        // No later step was attempted.
        ASSERT_FALSE(calls.calls.empty());
        EXPECT_EQ(calls.calls.back(), c.function);
        // Example: a failing SetCommState is at index 3, so exactly 4 calls were made.
        EXPECT_EQ(calls.calls.size(),
                  static_cast<std::size_t>(std::find(kOpenCalls.begin(), kOpenCalls.end(), c.function) -
                                           kOpenCalls.begin() + 1));
        // The port stays held until the object goes, and is closed once then.
        calls.calls.clear();
        comm.reset();
        // The handle is closed by the destructor only when CreateFileA had succeeded, and then
        // once.
        EXPECT_EQ(calls.calls, c.is_open ? std::vector<std::string>{"CloseHandle"} : std::vector<std::string>{});
        EXPECT_EQ(line_->closed, line_->opened);
        EXPECT_EQ(line_->opened, c.is_open);
    }
}

TEST_F(TCommOnFakeLine, FailuresAfterTheTimeoutsDoNotFailOpen) {
    // Failures after SetCommTimeouts neither fail Open nor show a box.
    for (const char* function : {"PurgeComm", "ClearCommError", "ReadFile"}) {
        SCOPED_TRACE(function);
        testutil::BoxRecorder boxes;
        platform::FailWin32Call(function);
        TComm comm;
        EXPECT_EQ(comm.Open(2, 57600), 1);
        EXPECT_TRUE(boxes.boxes.empty());
        // Clears the injected failure so the next iteration fails only its own call.
        platform::ClearWin32CallHooks();
    }
}

TEST_F(TCommOnFakeLine, ARateTheDeviceRefusesFailsSetCommStateAndHoldsThePort) {
    // The device refuses 31250 outright, or accepts it but does not keep it; both end in "Can Not
    // Set DCB" with the port still held.
    for (bool slips : {false, true}) {
        SCOPED_TRACE(slips ? "taken but not kept" : "refused");
        line_->refuse_set_line = !slips;
        line_->rate_slips = slips;
        line_->opened = line_->closed = 0;
        testutil::BoxRecorder boxes;
        auto comm = std::make_unique<TComm>();
        EXPECT_EQ(comm->Open(2, 31250), 0);
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Can Not Set DCB"});
        EXPECT_EQ(comm->IsOpen, 1);
        // Still held: another open fails.
        TComm other;
        // The first object still holds the port, so this open fails with its own box.
        EXPECT_EQ(other.Open(2, 9600), 0);
        EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"Can Not Set DCB", "Can Not Open Com Port"}));
        comm.reset();
        EXPECT_EQ(line_->closed, 1);
    }
}

TEST_F(TCommOnFakeLine, APortThatIsMissingShowsItsBoxAndClosesNothing) {
    // A fake name with no installed line, so CreateFileA fails and the destructor must close
    // nothing.
    testutil::ScopedEnv com3("AMPFLASH_COM3", "fake:nobody");
    testutil::BoxRecorder boxes;
    testutil::CallRecorder calls;
    auto comm = std::make_unique<TComm>();
    EXPECT_EQ(comm->Open(2, 57600), 0);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Can Not Open Com Port"});
    EXPECT_EQ(comm->IsOpen, 0);
    EXPECT_EQ(comm->hComm, INVALID_HANDLE_VALUE);
    calls.calls.clear();
    comm.reset();
    EXPECT_TRUE(calls.calls.empty());
}

TEST_F(TCommOnFakeLine, APortNumberOutsideTheTableOpensNothing) {
    // Ports outside the accepted range are turned away before any call, with the same box as a
    // failed open.
    for (int port : {-1, 4, 1000}) {
        SCOPED_TRACE(port);
        testutil::BoxRecorder boxes;
        testutil::CallRecorder calls;
        TComm comm;
        EXPECT_EQ(comm.Open(port, 9600), 0);
        EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Can Not Open Com Port"});
        EXPECT_EQ(comm.IsOpen, 0);
        EXPECT_TRUE(calls.calls.empty());
    }
}

class TCommTransfers : public TCommOnFakeLine {
protected:
    // The port is opened once per test; start_ is taken after Open's 250 ms and the events are
    // cleared, so tests see only their own.
    void SetUp() override {
        TCommOnFakeLine::SetUp();
        ASSERT_EQ(comm_.Open(2, 57600), 1);
        start_ = clock_.get().Now();
        line_->events.clear();
    }
    TComm comm_;
    platform::Micros start_ = 0;
};

TEST_F(TCommTransfers, ReadIsAllOrNothing) {
    line_->Arrive(start_ + Ms(10), {0x00, 0x55});
    line_->Arrive(start_ + Ms(20), {0x00});
    line_->Arrive(start_ + Ms(300), {0xAA});
    testutil::CallRecorder calls;
    // Bytes at 10 and 20 ms, then the 200 ms gap after the last one ends the read at 220 ms,
    // before 0xAA at 300 ms.
    std::uint8_t buf[4] = {};
    // Three of four bytes: 0, and the three are gone; no error to clear.
    EXPECT_EQ(comm_.Read(buf, 4), 0);
    EXPECT_EQ(clock_.get().Now(), start_ + Ms(220));
    EXPECT_EQ(calls.calls, std::vector<std::string>{"ReadFile"});
    // A received 0x00 is a byte like any other.
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x55);
    EXPECT_EQ(buf[2], 0x00);
    ASSERT_EQ(comm_.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], 0xAA);
    // A zero count reads nothing and still reports success.
    EXPECT_EQ(comm_.Read(buf, 0), 1);  // nothing asked, nothing missing
}

TEST_F(TCommTransfers, WriteIsAllOrNothing) {
    testutil::CallRecorder calls;
    const std::uint8_t block[5] = {0x00, 0x11, 0x13, 0xFF, 0x0A};
    EXPECT_EQ(comm_.Write(block, 5), 1);
    EXPECT_EQ(line_->written, std::vector<std::uint8_t>(block, block + 5));
    // A line that takes only part: 0, without an error to clear.
    line_->write_capacity = 7;
    EXPECT_EQ(comm_.Write(block, 5), 0);
    EXPECT_EQ(line_->written.size(), 7u);
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"WriteFile", "WriteFile"}));
}

TEST_F(TCommTransfers, AFailedTransferClearsTheErrorAndFails) {
    testutil::CallRecorder calls;
    std::uint8_t b[2] = {1, 2};
    line_->write_error = true;
    EXPECT_EQ(comm_.Write(b, 2), 0);
    line_->read_error = true;
    EXPECT_EQ(comm_.Read(b, 2), 0);
    // Each failing transfer is followed by exactly one ClearCommError.
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"WriteFile", "ClearCommError", "ReadFile", "ClearCommError"}));
}

TEST_F(TCommTransfers, NegativeCountsTransferNothing) {
    testutil::CallRecorder calls;
    std::uint8_t b[1] = {};
    // Negative counts return 0 before any call reaches the line.
    EXPECT_EQ(comm_.Write(b, -1), 0);
    EXPECT_EQ(comm_.Read(b, -5), 0);
    EXPECT_TRUE(calls.calls.empty());
    EXPECT_TRUE(line_->written.empty());
}

TEST_F(TCommTransfers, SendBreakPutsTheSequenceOnTheLineIn2100Ms) {
    // Whether the driver takes or refuses the break, SendBreak returns 1 and the events and timing
    // are the same.
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "driver refuses the break" : "driver takes the break");
        line_->refuse_break = refused;
        line_->events.clear();
        line_->Arrive(clock_.get().Now() + Ms(700), {0x00});  // during the sequence: purged at its end
        testutil::CallRecorder calls;
        platform::Micros t0 = clock_.get().Now();
        DWORD tick0 = GetTickCount();
        EXPECT_EQ(comm_.SendBreak(), 1);
        // GetTickCount follows the virtual clock: on 0 to 250 ms, off until 500, on until 1500,
        // off until 2100, then the purge.
        EXPECT_EQ(GetTickCount() - tick0, 2100u);
        EXPECT_EQ(clock_.get().Now() - t0, Ms(2100));
        EXPECT_EQ(line_->events, (std::vector<Event>{{t0, "Break 1"},
                                                     {t0 + Ms(250), "Break 0"},
                                                     {t0 + Ms(500), "Break 1"},
                                                     {t0 + Ms(1500), "Break 0"},
                                                     {t0 + Ms(2100), "Purge rx tx"}}));
        EXPECT_EQ(calls.calls, (std::vector<std::string>{"ClearCommError", "SetCommBreak", "ClearCommBreak",
                                                         "SetCommBreak", "ClearCommBreak", "PurgeComm"}));
        std::uint8_t b;
        EXPECT_EQ(comm_.Read(&b, 1), 0) << "the byte received during the break sequence was purged";
    }
}

}  // namespace
