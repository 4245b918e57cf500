// The Win32 comm functions over a device: DCB mapping and read-back, modem
// lines and break, purge, exclusive use, port names, and the tick count.
#include <gtest/gtest.h>

#include "fake_line.h"
#include "platform/serial/serial_device.h"
#include "platform/win32/windows.h"
#include "serial_test_util.h"
#include "tests/support/fake_device_tree.h"

namespace {

using fake::Event;
using fake::Ms;

// Each test gets a fresh fake line registered under the name "f" and opened as "fake:f". The tests
// watch the device through the line's counters and its event list.
class CommFunctions : public ::testing::Test {
protected:
    void SetUp() override {
        // The line is built on the virtual clock, so arrival times given with Arrive are virtual
        // and need no real waiting.
        line_ = std::make_shared<fake::Line>(clock_.get());
        fake::Install("f", line_);
        // Share mode 0 asks for exclusive use; APortIsHeldExclusivelyUntilClosed relies on this
        // handle keeping a second open out.
        h_ = CreateFileA("fake:f", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // Some tests close h_ and open it again, so it may already be INVALID_HANDLE_VALUE here.
        // The handle is closed before the fake is uninstalled.
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        fake::UninstallAll();
    }
    // The event names in the order the device received the calls, e.g. "SetLine 57600 8N1 -" then
    // "SetDtr 0".
    std::vector<std::string> What() const {
        std::vector<std::string> w;
        for (const Event& e : line_->events) w.push_back(e.what);
        return w;
    }

    // Declared before line_, so the clock exists when SetUp builds the line on it.
    platform::ScopedVirtualClock clock_;
    std::shared_ptr<fake::Line> line_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// A DCB that SetCommState accepts: 8N1, DTR and RTS enabled, and no flow control or special
// characters. Tests change one member of it at a time.
DCB Dcb8N1(DWORD rate) {
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = rate;
    d.fBinary = TRUE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    return d;
}

TEST_F(CommFunctions, GetCommStateShowsTheDeviceLine) {
    // The line holds rate, data bits, parity, stop bits and two flags. The first flag true shows
    // as CTS flow with an RTS handshake; the second false leaves fOutX at 0.
    line_->line = {19200, 7, platform::Parity::kEven, platform::StopBits::kTwo, true, false};
    DCB d{};
    ASSERT_EQ(GetCommState(h_, &d), TRUE);
    EXPECT_EQ(d.DCBlength, sizeof(DCB));
    EXPECT_EQ(d.BaudRate, 19200u);
    EXPECT_EQ(d.ByteSize, 7);
    EXPECT_EQ(d.Parity, EVENPARITY);
    EXPECT_EQ(d.StopBits, TWOSTOPBITS);
    EXPECT_EQ(d.fOutxCtsFlow, 1u);
    EXPECT_EQ(d.fRtsControl, 2u);  // handshake
    EXPECT_EQ(d.fOutX, 0u);
    EXPECT_EQ(d.fBinary, 1u);
    EXPECT_EQ(d.XonChar, 0x11);
    EXPECT_EQ(d.XoffChar, 0x13);

    // When the device cannot report its line, GetCommState has nothing to fill in and returns
    // FALSE.
    line_->fail_get_line = true;
    EXPECT_EQ(GetCommState(h_, &d), FALSE);
}

TEST_F(CommFunctions, SetCommStateAppliesLineAndModemLines) {
    DCB d = Dcb8N1(57600);
    d.EofChar = 0x1A;  // a member the device does not hold is kept by the handle
    d.fDtrControl = DTR_CONTROL_DISABLE;
    ASSERT_EQ(SetCommState(h_, &d), TRUE);
    // The line is applied first, then DTR, then RTS; DTR_CONTROL_DISABLE reaches the device as
    // "SetDtr 0".
    EXPECT_EQ(What(), (std::vector<std::string>{"SetLine 57600 8N1 -", "SetDtr 0", "SetRts 1"}));
    DCB back{};
    ASSERT_EQ(GetCommState(h_, &back), TRUE);
    EXPECT_EQ(back.BaudRate, 57600u);
    EXPECT_EQ(back.EofChar, 0x1A);
    EXPECT_EQ(back.fDtrControl, DTR_CONTROL_DISABLE);
}

// The device accepts SetLine yet stays at 38400. SetCommState returns FALSE, so it must compare
// the line after setting it.
TEST_F(CommFunctions, SetCommStateFailsWhenTheLineDoesNotStick) {
    line_->rate_slips = true;  // the device says yes and stays at 38400
    DCB d = Dcb8N1(57600);
    EXPECT_EQ(SetCommState(h_, &d), FALSE);
    line_->rate_slips = false;
    line_->refuse_set_line = true;
    EXPECT_EQ(SetCommState(h_, &d), FALSE);
    DCB back{};
    ASSERT_EQ(GetCommState(h_, &back), TRUE);
    // After both failures the device is still at 38400. GetCommState shows the device's rate, not
    // the 57600 that was asked.
    EXPECT_EQ(back.BaudRate, 38400u);
}

TEST_F(CommFunctions, SetCommStateRefusesWhatNoDeviceHereCanDo) {
    struct Case {
        const char* what;
        void (*change)(DCB&);
    };
    // Each case breaks the accepted baseline in one member only, so that member alone causes the
    // refusal. fDtrControl 2 is DTR_CONTROL_HANDSHAKE and fRtsControl 3 is RTS_CONTROL_TOGGLE.
    const Case cases[] = {
        {"rate 0", [](DCB& d) { d.BaudRate = 0; }},
        {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
        {"parity 5", [](DCB& d) { d.Parity = 5; }},
        {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
        {"DSR flow control", [](DCB& d) { d.fOutxDsrFlow = TRUE; }},
        {"DSR sensitivity", [](DCB& d) { d.fDsrSensitivity = TRUE; }},
        {"DTR handshake", [](DCB& d) { d.fDtrControl = 2; }},
        {"RTS toggle", [](DCB& d) { d.fRtsControl = 3; }},
        {"CTS flow without RTS handshake", [](DCB& d) { d.fOutxCtsFlow = TRUE; }},
        {"XON/XOFF one way", [](DCB& d) { d.fOutX = TRUE; }},
        {"NUL stripping", [](DCB& d) { d.fNull = TRUE; }},
        {"abort on error", [](DCB& d) { d.fAbortOnError = TRUE; }},
        {"error character", [](DCB& d) { d.fErrorChar = TRUE; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DCB d = Dcb8N1(9600);
        c.change(d);
        EXPECT_EQ(SetCommState(h_, &d), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Every refusal happens before any call to the device, so the event list stays empty.
    EXPECT_TRUE(line_->events.empty()) << "a refused DCB must not reach the device";
}

TEST_F(CommFunctions, EscapeBreakAndPurgeReachTheDevice) {
    EXPECT_EQ(EscapeCommFunction(h_, SETDTR), TRUE);
    EXPECT_EQ(EscapeCommFunction(h_, CLRDTR), TRUE);
    EXPECT_EQ(EscapeCommFunction(h_, SETRTS), TRUE);
    EXPECT_EQ(EscapeCommFunction(h_, CLRRTS), TRUE);
    EXPECT_EQ(EscapeCommFunction(h_, SETBREAK), TRUE);
    EXPECT_EQ(EscapeCommFunction(h_, CLRBREAK), TRUE);
    EXPECT_EQ(SetCommBreak(h_), TRUE);
    EXPECT_EQ(ClearCommBreak(h_), TRUE);
    EXPECT_EQ(PurgeComm(h_, PURGE_RXCLEAR), TRUE);
    EXPECT_EQ(PurgeComm(h_, PURGE_TXABORT), TRUE);
    // 0x0F is all four PURGE flags. The abort and clear bits of one direction fold into a single
    // rx or tx, giving "Purge rx tx".
    EXPECT_EQ(PurgeComm(h_, 0x0F), TRUE);
    EXPECT_EQ(What(), (std::vector<std::string>{"SetDtr 1", "SetDtr 0", "SetRts 1", "SetRts 0", "Break 1", "Break 0",
                                                "Break 1", "Break 0", "Purge rx", "Purge tx", "Purge rx tx"}));
    line_->events.clear();
    // 7 is RESETDEV, and 0x10 is outside the four PURGE flags; neither call reaches the device.
    EXPECT_EQ(EscapeCommFunction(h_, 7), FALSE);  // RESETDEV: not here
    EXPECT_EQ(PurgeComm(h_, 0x10), FALSE);
    // With breaks refused, the call still reaches the device and is logged as "Break 1", but it
    // returns FALSE.
    line_->refuse_break = true;
    EXPECT_EQ(SetCommBreak(h_), FALSE);
    EXPECT_EQ(What(), (std::vector<std::string>{"Break 1"}));
}

TEST_F(CommFunctions, PurgeDropsWhatHasArrived) {
    line_->Arrive(0, {1, 2, 3});
    line_->Arrive(Ms(100), {4});
    // Read timeouts: interval 200 ms, 5 ms per byte, 200 ms constant. A 2-byte read may take
    // 2*5+200 = 210 ms, so the byte arriving at 100 ms is in time.
    COMMTIMEOUTS t{200, 5, 200, 5, 200};
    ASSERT_EQ(SetCommTimeouts(h_, &t), TRUE);
    // The purge at virtual time 0 drops 1, 2, 3. Byte 4 comes later and survives; no second byte
    // follows, so the read ends with n = 1.
    ASSERT_EQ(PurgeComm(h_, PURGE_RXCLEAR), TRUE);
    std::uint8_t b[2] = {};
    DWORD n = 0;
    ASSERT_EQ(ReadFile(h_, b, 2, &n, nullptr), TRUE);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(b[0], 4);
}

TEST_F(CommFunctions, CommFunctionsFailOnHandlesThatAreNoPort) {
    DCB d = Dcb8N1(9600);
    COMMTIMEOUTS t{};
    // Preset to a nonzero value, so the zero checked at the end proves that ClearCommError wrote
    // it.
    DWORD errors = 5;
    // A null handle, the invalid handle, and a value never returned by CreateFileA: none of them
    // is a port.
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(0x1234)}) {
        EXPECT_EQ(SetupComm(bad, 2048, 2048), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(GetCommState(bad, &d), FALSE);
        EXPECT_EQ(SetCommState(bad, &d), FALSE);
        EXPECT_EQ(EscapeCommFunction(bad, SETDTR), FALSE);
        EXPECT_EQ(SetCommMask(bad, 0), FALSE);
        EXPECT_EQ(SetCommTimeouts(bad, &t), FALSE);
        EXPECT_EQ(PurgeComm(bad, 0x0F), FALSE);
        EXPECT_EQ(ClearCommError(bad, &errors, nullptr), FALSE);
        EXPECT_EQ(SetCommBreak(bad), FALSE);
        EXPECT_EQ(ClearCommBreak(bad), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(ClearCommError(h_, &errors, nullptr), TRUE);
    EXPECT_EQ(errors, 0u);
    // A port is no file: no size, no file pointer.
    EXPECT_EQ(GetFileSize(h_, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(SetFilePointer(h_, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
}

// The second open is refused before the device is touched, so the device has still been opened
// only once.
TEST_F(CommFunctions, APortIsHeldExclusivelyUntilClosed) {
    HANDLE second = CreateFileA("fake:f", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(line_->opened, 1);

    ASSERT_EQ(CloseHandle(h_), TRUE);
    EXPECT_EQ(line_->closed, 1);
    // A second close is refused at the handle and does not reach the device a second time.
    EXPECT_EQ(CloseHandle(h_), FALSE);  // closed once only
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(line_->closed, 1);

    // Once closed, the port can be opened again, and the device counts a second open.
    h_ = CreateFileA("fake:f", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h_, INVALID_HANDLE_VALUE);
    EXPECT_EQ(line_->opened, 2);
}

// The port is reopened with GENERIC_READ only. The write is refused before it reaches the line,
// which records nothing written.
TEST_F(CommFunctions, APortOpenedForReadingOnlyRefusesWrites) {
    CloseHandle(h_);
    h_ = CreateFileA("fake:f", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    std::uint8_t b = 1;
    DWORD n = 0;
    EXPECT_EQ(WriteFile(h_, &b, 1, &n, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(line_->written.empty());
}

TEST_F(CommFunctions, MissingPortsAndUnknownSchemesAreNotFound) {
    const char* names[] = {"fake:nobody", "COM5"};
    testutil::ScopedEnv com2("AMPFLASH_COM2", "nosuchscheme:x");
    testutil::ScopedEnv com3("AMPFLASH_COM3", "/dev/ampflash-no-such-tty");
    testutil::ScopedEnv com4("AMPFLASH_COM4", "COM1");  // not followed
    // Each name resolves to nothing, to an unknown scheme or to a missing node, and all end in
    // ERROR_FILE_NOT_FOUND.
    for (const char* name : {names[0], names[1], "COM2", "COM3", "COM4"}) {
        SCOPED_TRACE(name);
        HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
}

TEST(PortNames, ComPortsResolveToTheirDevicesOrTheirVariables) {
    // Four UARTs, numbered in order the first time they are seen.
    ampflash::test::FakeDeviceTree tree;
    // With no kept file yet, COM1..COM4 go to ttyS0..ttyS3 in order; COM2 and COM4 are overridden
    // by their variables below.
    for (const char* uart : {"ttyS0", "ttyS1", "ttyS2", "ttyS3"}) tree.AddUart({uart});
    testutil::ScopedEnv com2("AMPFLASH_COM2", "rfc2217://192.0.2.1:2217");
    testutil::ScopedEnv com3("AMPFLASH_COM3", "");
    testutil::ScopedEnv com4("AMPFLASH_COM4", "ttyUSB3");
    ::unsetenv("AMPFLASH_COM1");
    struct Case {
        const char* name;
        std::string resolved;
    };
    const Case cases[] = {
        {"COM1", tree.Node("ttyS0")},
        {"com1", tree.Node("ttyS0")},
        {"\\\\.\\COM1", tree.Node("ttyS0")},
        {"COM2", "rfc2217://192.0.2.1:2217"},
        {"COM3", tree.Node("ttyS2")},  // an empty variable counts as unset
        {"COM4", tree.Node("ttyUSB3")},  // a bare name in the variable is a name of /dev
        {"COM0", ""},
        {"COM5", ""},
        {"COM10", ""},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"rfc2217://h:1", "rfc2217://h:1"},
        {"sim:amp", "sim:amp"},
        {"update.bin", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::ResolvePortName(c.name), c.resolved);
    }
}

TEST(PortNames, WhatCreateFileTreatsAsAPort) {
    // The "fake" scheme must be registered for "fake:x" to count as a port. The test's last case
    // is the empty name.
    fake::Install("x", nullptr);  // registers the "fake" scheme
    struct Case {
        const char* name;
        bool port;
    };
    // /dev/null counts as a port, but the directory /dev and a file outside /dev do not; an
    // unregistered scheme does not count either.
    const Case cases[] = {
        {"COM1", true},      {"COM4", true},          {"COM5", false},          {"rfc2217://h:1", true},
        {"fake:x", true},    {"nosuchscheme:x", false}, {"/dev/null", true},     {"/etc/hostname", false},
        {"/dev", false},     {"update.bin", false},   {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::IsSerialPortName(c.name), c.port);
    }
    fake::UninstallAll();
}

// The clock starts at 0xFFFFFFFD ms plus 999 µs. GetTickCount drops the microseconds; after
// Sleep(5) the count is 0x100000002 mod 2^32 = 2.
TEST(TickCount, FollowsTheProgramClockAndWraps) {
    // 3 ms before the 32-bit millisecond count wraps.
    platform::ScopedVirtualClock clock(static_cast<platform::Micros>(0xFFFFFFFDu) * 1000 + 999);
    DWORD before = GetTickCount();
    EXPECT_EQ(before, 0xFFFFFFFDu);
    Sleep(5);
    DWORD after = GetTickCount();
    EXPECT_EQ(after, 2u);
    EXPECT_EQ(after - before, 5u);  // DWORD arithmetic spans the wrap
    // Sleep moved the virtual clock by exactly 5000 µs, so the 999 µs remainder is still there.
    EXPECT_EQ(clock.get().Now(), (static_cast<platform::Micros>(0xFFFFFFFDu) + 5) * 1000 + 999);
}

// No virtual clock is installed, so Sleep takes real time. The bounds allow 10 ms for scheduling,
// and the tick count is allowed 1 ms of rounding at each end.
TEST(TickCount, SleepWaitsOnTheRealClock) {
    platform::RealClock real;
    platform::Micros start = real.Now();
    DWORD t0 = GetTickCount();
    Sleep(100);
    platform::Micros took = real.Now() - start;
    EXPECT_GE(took, 100 * 1000);
    EXPECT_LT(took, 110 * 1000);
    DWORD ticks = GetTickCount() - t0;
    EXPECT_GE(ticks, 99u);
    EXPECT_LE(ticks, 111u);
}

}  // namespace
