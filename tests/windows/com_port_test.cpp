// The port class on a COM port that Windows opens, under Wine: COM3 is the
// pseudo-terminal of an `ampflash-sim --pty` (com_port_test.sh), COM2 names
// nothing. A remote port (rfc2217://, over Winsock) goes to our own device
// when the script gives one in AMPFLASH_TEST_RFC2217. A line observer sees a
// COM port's calls as it sees our own ports'.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial/line_observer.h"
#include "platform/serial/port_failure.h"
#include "platform/win32/comm_read_times.h"
#include "platform/win32/ui_hooks.h"
#include "serial/Comm.h"

namespace {

using Bytes = std::vector<unsigned char>;
using SteadyClock = std::chrono::steady_clock;

constexpr int kCom2 = 1;  // TComm's port numbers: 0 is COM1
constexpr int kCom3 = 2;
constexpr int kRate = 57600;

long long MsSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Every message box, answered with OK at once.
class Boxes {
public:
    Boxes() {
        platform::SetMessageBoxTestHandler([this](const platform::MessageBoxCall& call) {
            calls.push_back(call);
            return IDOK;
        });
    }
    ~Boxes() { platform::SetMessageBoxTestHandler({}); }
    std::vector<platform::MessageBoxCall> calls;
};

Bytes Exchange(TComm& comm, const std::string& out, int answer_bytes) {
    EXPECT_EQ(comm.Write(out.data(), static_cast<int>(out.size())), 1);
    Bytes in(static_cast<std::size_t>(answer_bytes));
    int received = 0;
    comm.Read(in.data(), answer_bytes, &received);
    in.resize(static_cast<std::size_t>(received));
    return in;
}

// What a line observer sees of a COM port. Each report clears the thread's
// last error, as an observer that writes a file may.
class LineRecord final : public platform::LineObserver {
public:
    void Opened(platform::Micros, const std::string& device) override { Note("open " + device); }
    void Closed(platform::Micros) override { Note("close"); }
    void LineSet(platform::Micros, const platform::LineSettings& s, bool ok) override {
        Note("line " + platform::DescribeLine(s) + (ok ? "" : " failed"));
    }
    void Dtr(platform::Micros, bool on, bool ok) override { Note(std::string("dtr ") + (on ? "on" : "off") + Ok(ok)); }
    void Rts(platform::Micros, bool on, bool ok) override { Note(std::string("rts ") + (on ? "on" : "off") + Ok(ok)); }
    void Break(platform::Micros, bool on, bool ok) override {
        Note(std::string("break ") + (on ? "on" : "off") + Ok(ok));
    }
    void Purge(platform::Micros, bool rx, bool tx, bool ok) override {
        Note(std::string("purge") + (rx ? " rx" : "") + (tx ? " tx" : "") + Ok(ok));
    }
    void Sent(platform::Micros, const std::uint8_t* data, std::size_t n) override { Note("> " + Hex(data, n)); }
    void Received(platform::Micros, const std::uint8_t* data, std::size_t n) override {
        if (n > 0) Note("< " + Hex(data, n));
    }
    void Lost(platform::Micros, bool reading) override { Note(reading ? "lost reading" : "lost writing"); }

    std::vector<std::string> events;

private:
    static const char* Ok(bool ok) { return ok ? "" : " failed"; }
    static std::string Hex(const std::uint8_t* data, std::size_t n) {
        std::string text;
        char byte[4];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", data[i]);
            text += byte;
        }
        return text;
    }
    void Note(std::string event) {
        events.push_back(std::move(event));
        ::SetLastError(ERROR_SUCCESS);
    }
};

// First in the file: the firmware answers 0x00 until the next test sends it
// "WriteCont\n".
TEST(ComPort, ALineObserverSeesTheComPortsCallsInOrder) {
    auto record = std::make_shared<LineRecord>();
    platform::SetThreadLineObserver(record);
    {
        TComm comm;
        ASSERT_EQ(comm.Open(kCom3, kRate), 1);
        EXPECT_EQ(Exchange(comm, std::string(1, '\0'), 1), Bytes{0x00});
        EXPECT_TRUE(SetCommBreak(comm.hComm));
        EXPECT_TRUE(ClearCommBreak(comm.hComm));
        EXPECT_TRUE(EscapeCommFunction(comm.hComm, CLRRTS));
        EXPECT_TRUE(PurgeComm(comm.hComm, PURGE_RXCLEAR));

        // A DCB Windows refuses: reported as failed, and the caller still
        // finds Windows's reason after the observer has run.
        DCB bad{};
        bad.DCBlength = sizeof bad;
        ASSERT_TRUE(GetCommState(comm.hComm, &bad));
        bad.ByteSize = 3;
        EXPECT_FALSE(SetCommState(comm.hComm, &bad));
        EXPECT_NE(::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
    platform::SetThreadLineObserver(nullptr);
    const std::vector<std::string> expected = {
        "open COM3", "line 57600 8N1", "dtr on", "rts on", "dtr on", "purge rx tx", "> 00", "< 00",
        "break on",  "break off",      "rts off", "purge rx", "line 57600 3N1 failed", "close"};
    EXPECT_EQ(record->events, expected);
}

TEST(ComPort, ThePortClassSetsWindowsLineAndTheFirmwareAnswers) {
    Boxes boxes;
    TComm comm;
    ASSERT_EQ(comm.Open(kCom3, kRate), 1) << (boxes.calls.empty() ? "" : boxes.calls.back().text);
    EXPECT_TRUE(boxes.calls.empty());

    // What Windows holds for the port now.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(comm.hComm, &dcb));
    EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(kRate));
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_FALSE(dcb.fInX);
    COMMTIMEOUTS timeouts{};
    ASSERT_TRUE(::GetCommTimeouts(comm.hComm, &timeouts));
    EXPECT_EQ(timeouts.ReadIntervalTimeout, 200u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, 5u);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 200u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 5u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 200u);

    // The firmware answers 0x00 only at a rate it runs at: the line is at
    // the DCB's rate. Then the display CPU names itself.
    EXPECT_EQ(Exchange(comm, std::string(1, '\0'), 1), Bytes{0x00});
    EXPECT_EQ(Exchange(comm, "WriteCont\n", 5), (Bytes{'D', 'I', 'S', 'P', '\n'}));
    // The erase's check of a split message asks when a read's bytes came.
    const platform::ReadByteTimes times = platform::LatestReadByteTimes(comm.hComm);
    EXPECT_GE(times.first, 0);
    EXPECT_LE(times.first, times.last);
}

// A COM port that a command opens as a SerialDevice of its own, on the routed
// calls, and wraps in ObserveLine (with the thread's observer set while it
// opens): the wrapper reports each call, the routing must not report it again.
class ComHandleDevice final : public platform::SerialDevice {
public:
    explicit ComHandleDevice(HANDLE h) : h_(h) {}
    ~ComHandleDevice() override { CloseHandle(h_); }
    ComHandleDevice(const ComHandleDevice&) = delete;
    ComHandleDevice& operator=(const ComHandleDevice&) = delete;

    bool SetLine(const platform::LineSettings&) override { return false; }
    bool GetLine(platform::LineSettings*) override { return false; }
    bool SetDtr(bool on) override { return EscapeCommFunction(h_, on ? SETDTR : CLRDTR); }
    bool SetRts(bool on) override { return EscapeCommFunction(h_, on ? SETRTS : CLRRTS); }
    bool SetBreak(bool on) override { return on ? SetCommBreak(h_) : ClearCommBreak(h_); }
    bool Purge(bool rx, bool tx) override {
        return PurgeComm(h_, (rx ? PURGE_RXCLEAR : 0) | (tx ? PURGE_TXCLEAR : 0));
    }
    int ReadSome(std::uint8_t*, std::size_t, platform::Micros) override { return -1; }
    int WriteSome(const std::uint8_t*, std::size_t, platform::Micros) override { return -1; }

private:
    HANDLE h_;
};

TEST(ComPort, AComPortWrappedByObserveLineIsReportedOnce) {
    auto record = std::make_shared<LineRecord>();
    platform::SetThreadLineObserver(record);
    HANDLE h = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto device = platform::ObserveLine(std::make_unique<ComHandleDevice>(h), "COM3");
    platform::SetThreadLineObserver(nullptr);
    EXPECT_TRUE(device->SetBreak(true));
    EXPECT_TRUE(device->SetBreak(false));
    EXPECT_TRUE(device->SetRts(false));
    EXPECT_TRUE(device->Purge(true, true));
    device.reset();
    const std::vector<std::string> expected = {"open COM3", "break on", "break off", "rts off", "purge rx tx",
                                               "close"};
    EXPECT_EQ(record->events, expected);
}

TEST(ComPort, ASilentReadEndsAtTheTimeouts) {
    TComm comm;
    ASSERT_EQ(comm.Open(kCom3, kRate), 1);
    // 3 bytes: 5 * 3 + 200 = 215 ms by the port class's time-outs.
    unsigned char buf[3] = {};
    int received = -1;
    const auto start = SteadyClock::now();
    EXPECT_EQ(comm.Read(buf, 3, &received), 0);
    const long long ms = MsSince(start);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(platform::LatestReadByteTimes(comm.hComm).first, -1);
    std::printf("silent 3-byte read returned after %lld ms (the time-outs say 215)\n", ms);
    // Neither at once (time-outs not applied) nor never (none at all).
    EXPECT_GE(ms, 150);
    EXPECT_LE(ms, 1000);
}

TEST(ComPort, TheBreakSequenceGoesToWindows) {
    TComm comm;
    ASSERT_EQ(comm.Open(kCom3, kRate), 1);
    // A pseudo-terminal carries no break, but Windows takes the calls.
    const auto start = SteadyClock::now();
    EXPECT_EQ(comm.SendBreak(), 1);
    const long long ms = MsSince(start);
    EXPECT_GE(ms, 2100);
    EXPECT_LE(ms, 3000);
}

TEST(ComPort, APortThatDoesNotExistGivesTheBoxAndWindowsReason) {
    Boxes boxes;
    platform::ClearPortFailure();
    {
        TComm comm;
        EXPECT_EQ(comm.Open(kCom2, kRate), 0);
        EXPECT_EQ(comm.hComm, INVALID_HANDLE_VALUE);
        EXPECT_EQ(comm.IsOpen, 0);
    }
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, "Can Not Open Com Port");
    EXPECT_EQ(boxes.calls[0].caption, "RS232-C ERROR !");
    const auto failure = platform::TakePortFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, platform::PortFailureKind::kNoSuchDevice) << failure->reason;
    EXPECT_EQ(failure->device, "COM2");
    EXPECT_NE(failure->reason.find("(Windows error 2)"), std::string::npos) << failure->reason;
    std::printf("%s\n", platform::DescribePortFailure(*failure).c_str());
}

// A remote port is ours, not Windows's: the same calls reach the simulator
// over Winsock.
TEST(ComPort, ARemotePortGoesToOurOwnDevice) {
    const char* url = std::getenv("AMPFLASH_TEST_RFC2217");
    ASSERT_NE(url, nullptr) << "com_port_test.sh gives the simulator's rfc2217:// address";
    HANDLE h = CreateFileA(url, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << url << ": " << GetLastError();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = kRate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    ASSERT_TRUE(SetCommState(h, &dcb));
    COMMTIMEOUTS timeouts{200, 5, 200, 5, 200};
    ASSERT_TRUE(SetCommTimeouts(h, &timeouts));
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
    const unsigned char adjust = 0x00;
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(h, &adjust, 1, &put, nullptr));
    EXPECT_EQ(put, 1u);
    unsigned char answer = 0xFF;
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, &answer, 1, &got, nullptr));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(answer, 0x00);
    EXPECT_TRUE(CloseHandle(h));
    // Closed is closed: the handle is no longer ours, and Windows never had it.
    EXPECT_FALSE(CloseHandle(h));
}

TEST(ComPort, RemotePortsOverTlsAreRefusedWithTheReason) {
    platform::ClearPortFailure();
    HANDLE h = CreateFileA("rfc2217s://127.0.0.1:1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    const auto failure = platform::TakePortFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, platform::PortFailureKind::kTlsRefused);
    EXPECT_NE(failure->reason.find("not available in the Windows build"), std::string::npos) << failure->reason;
}

}  // namespace
