// TComm on a real pseudo-terminal and the real clock: the test holds the
// master side and plays the amplifier.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kernel_termios.h"
#include "serial/Comm.h"
#include "serial_test_util.h"

namespace {

using Ms = std::chrono::milliseconds;

// Milliseconds on the real monotonic clock since construction.
class Stopwatch {
public:
    // Converts the steady_clock difference to fractional milliseconds, so the 10% window checks
    // are not rounded to whole milliseconds.
    double Elapsed() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    // Initialised at construction, so declaring the watch directly before the call under test
    // keeps earlier setup out of the measurement.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Within 10% of the expected time.
::testing::AssertionResult Near(double ms, double expected) {
    // Both ends inclusive: an expected 200 ms accepts 180 to 220 ms.
    if (ms >= expected * 0.9 && ms <= expected * 1.1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ms << " ms, expected " << expected << " ms +-10%";
}

// Holds the master side for the test and a descriptor on the slave; path_ is the slave's name,
// which SetUp hands to the port under test through the environment.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // On any failure keep_ stays -1, so ok() is false and SetUp stops the test with the errno
        // text.
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        path_ = ::ptsname(master_);
        // Our own descriptor on the slave keeps the pty alive between opens
        // of the port; it never reads.
        keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        CloseMaster();
        if (keep_ >= 0) ::close(keep_);
    }
    bool ok() const { return master_ >= 0 && keep_ >= 0; }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return keep_; }

    // One write must take the whole vector; a short write fails the test, and the ASSERT returns
    // only from this helper.
    void Send(const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Up to n bytes, waiting at most `timeout` for each.
    std::vector<std::uint8_t> Receive(std::size_t n, Ms timeout = Ms(1000)) {
        std::vector<std::uint8_t> got;
        while (got.size() < n) {
            pollfd p{master_, POLLIN, 0};
            // A poll timeout or error ends the loop and returns what arrived so far, so a caller
            // comparing with the expected bytes sees a short vector instead of hanging. Each wait
            // gets the full timeout again.
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
            std::uint8_t buf[512];
            // Reads no more than the bytes still missing, so nothing beyond n is taken off the
            // line.
            ssize_t r = ::read(master_, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    // Setting -1 makes a second call, and the destructor after an explicit call, close nothing;
    // closing the master is how a test hangs up the line.
    void CloseMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    int keep_ = -1;
    std::string path_;
};

class TCommOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok()) << "no pseudo-terminal: " << std::strerror(errno);
        // Each test reaches this pty by opening port 1, or "COM2" by name, through this variable.
        env_ = std::make_unique<testutil::ScopedEnv>("AMPFLASH_COM2", pty_.path());
    }
    // pty_ is declared before env_, so the variable is restored before the pty's descriptors are
    // closed.
    Pty pty_;
    std::unique_ptr<testutil::ScopedEnv> env_;
    testutil::BoxRecorder boxes_;
};

// For each rate the termios code and the kernel's actual rates are both checked; 31250 has no B
// constant, so only ReadKernelRates shows the number itself.
TEST_F(TCommOnPty, TheOtherEndSeesARaw8N1LineAtTheChosenRate) {
    struct Case {
        int rate;
        speed_t code;  // what the C library shows; BOTHER for a rate with no constant
    };
    const speed_t kOther = 0010000;
    const Case cases[] = {{9600, B9600},     {19200, B19200}, {38400, B38400},
                          {57600, B57600},   {115200, B115200}, {31250, kOther}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // Built inside the loop so each destructor closes the port before the next rate opens it.
        TComm comm;
        ASSERT_EQ(comm.Open(1, c.rate), 1);
        EXPECT_TRUE(boxes_.boxes.empty());
        termios t{};
        ASSERT_EQ(::tcgetattr(pty_.master(), &t), 0);
        EXPECT_EQ(::cfgetospeed(&t), c.code);
        testutil::KernelRates rates{};
        ASSERT_TRUE(testutil::ReadKernelRates(pty_.master(), &rates));
        EXPECT_EQ(rates.output, static_cast<std::uint32_t>(c.rate));
        EXPECT_EQ(rates.input, static_cast<std::uint32_t>(c.rate));
        // Raw 8N1: 8 data bits, no parity, one stop bit, no hardware flow, receiver on and modem
        // lines ignored; then no input translation or software flow, no output processing, no
        // canonical mode, echo or signals.
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    }
}

TEST_F(TCommOnPty, EveryByteValuePassesUnchangedBothWays) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);  // 0x00, XON, XOFF, CR, ^C...
    TComm comm;
    ASSERT_EQ(comm.Open(1, 57600), 1);

    pty_.Send(all);
    // Pre-filled with 0xEE so any byte the read leaves unwritten shows up in the comparison.
    std::vector<std::uint8_t> got(256, 0xEE);
    ASSERT_EQ(comm.Read(got.data(), 256), 1);
    EXPECT_EQ(got, all);

    ASSERT_EQ(comm.Write(all.data(), 256), 1);
    EXPECT_EQ(pty_.Receive(256), all);

    // A lone 0x00 is checked on its own, so a zero byte with nothing around it still arrives as a
    // byte.
    pty_.Send({0x00});
    std::uint8_t zero = 0xEE;
    ASSERT_EQ(comm.Read(&zero, 1), 1);
    EXPECT_EQ(zero, 0x00);
}

TEST_F(TCommOnPty, ASilentReadGivesUpAt5nPlus200Ms) {
    TComm comm;
    ASSERT_EQ(comm.Open(1, 57600), 1);
    // Expected times are 5 ms per byte plus 200 ms: n=1 gives 205, n=3 gives 215, n=10 gives 250;
    // Read returns 0 on time-out.
    for (auto [n, expected] : {std::pair{1, 205.0}, {3, 215.0}, {10, 250.0}}) {
        SCOPED_TRACE(n);
        std::uint8_t buf[10];
        Stopwatch w;
        EXPECT_EQ(comm.Read(buf, n), 0);
        double took = w.Elapsed();
        EXPECT_TRUE(Near(took, expected));
        std::printf("[ timing ] silent %d-byte read: %.1f ms (expected %.0f)\n", n, took, expected);
    }
}

TEST_F(TCommOnPty, AGapAfterAByteEndsTheReadAndTheBytesAreConsumed) {
    TComm comm;
    ASSERT_EQ(comm.Open(1, 57600), 1);
    pty_.Send({0x31, 0x32});
    std::uint8_t buf[100];
    Stopwatch w;
    // Two bytes then silence: the 200 ms gap after the last byte ends the read long before
    // 5*100+200 = 700 ms. The result is 0, yet buf holds the two bytes and they are gone from the
    // line, as the next one-byte read getting 0x39 shows.
    EXPECT_EQ(comm.Read(buf, 100), 0);  // the total would be 700 ms
    double took = w.Elapsed();
    EXPECT_TRUE(Near(took, 200.0));
    std::printf("[ timing ] read ended by the interval: %.1f ms (expected 200)\n", took);
    EXPECT_EQ(buf[0], 0x31);
    EXPECT_EQ(buf[1], 0x32);
    pty_.Send({0x39});
    ASSERT_EQ(comm.Read(buf, 1), 1);
    EXPECT_EQ(buf[0], 0x39);
}

TEST_F(TCommOnPty, BytesDuringOpenAreReadAway) {
    // Bytes sent 50 ms into Open land in Open's own scratch read, which then waits 200 ms of
    // silence, giving about 250 ms.
    std::thread far_end([&] {
        std::this_thread::sleep_for(Ms(50));
        pty_.Send({'a', 'b', 'c'});
    });
    TComm comm;
    Stopwatch w;
    int opened = comm.Open(1, 57600);
    double took = w.Elapsed();
    far_end.join();
    ASSERT_EQ(opened, 1);
    // Bytes at 50 ms, then 200 ms without one.
    EXPECT_TRUE(Near(took, 250.0));
    std::uint8_t buf[3];
    // The three bytes were consumed by Open, so this read finds nothing and returns 0.
    EXPECT_EQ(comm.Read(buf, 3), 0);
}

TEST_F(TCommOnPty, ASecondOpenInThisProcessFails) {
    auto first = std::make_unique<TComm>();
    ASSERT_EQ(first->Open(1, 57600), 1);
    {
        TComm second;
        EXPECT_EQ(second.Open(1, 57600), 0);
        EXPECT_EQ(second.IsOpen, 0);
        // The second TComm is destroyed at the end of this block, before the exclusivity flag is
        // read below.
        EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"Can Not Open Com Port"});
    }
    // Held with TIOCEXCL too, for programs that take no lock; released on close.
    int excl = -1;
    // TIOCGEXCL on the test's own slave descriptor reports whether the tty is in exclusive mode.
    ASSERT_EQ(::ioctl(pty_.slave(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);
    // Destroying the first TComm must clear exclusive mode, after which a new open succeeds.
    first.reset();
    ASSERT_EQ(::ioctl(pty_.slave(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    TComm again;
    EXPECT_EQ(again.Open(1, 57600), 1);
}

TEST_F(TCommOnPty, APortHeldByAnotherProcessCannotBeOpened) {
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child opens COM2 through the same CreateFileA, reports 'R' or 'F' on the ready pipe,
    // then blocks on the hold pipe until the parent closes its write end and the read returns end
    // of file.
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        HANDLE h = CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        char c = h == INVALID_HANDLE_VALUE ? 'F' : 'R';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(hold[0], &c, 1);  // until the parent closes its end
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'R') << "the child could not open the port";

    TComm comm;
    EXPECT_EQ(comm.Open(1, 57600), 0);
    EXPECT_EQ(comm.IsOpen, 0);
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"Can Not Open Com Port"});

    ::close(hold[1]);
    int status = 0;
    // Waiting for the child makes sure its handle is closed before the port is opened again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    TComm after;
    EXPECT_EQ(after.Open(1, 57600), 1);
}

TEST_F(TCommOnPty, AMissingDeviceShowsItsBoxAndClosesNothing) {
    // This scoped variable overrides the fixture's value for the rest of the test.
    testutil::ScopedEnv missing("AMPFLASH_COM2", "/dev/ampflash-no-such-tty");
    testutil::CallRecorder calls;
    auto comm = std::make_unique<TComm>();
    EXPECT_EQ(comm->Open(1, 57600), 0);
    EXPECT_EQ(boxes_.Texts(), std::vector<std::string>{"Can Not Open Com Port"});
    EXPECT_EQ(comm->IsOpen, 0);
    EXPECT_EQ(comm->hComm, INVALID_HANDLE_VALUE);
    // Cleared so only the destructor's calls are checked: a handle of INVALID_HANDLE_VALUE must
    // lead to no close.
    calls.calls.clear();
    comm.reset();
    EXPECT_TRUE(calls.calls.empty());
}

TEST_F(TCommOnPty, SendBreakTakes2100MsAndPurgesWhatCameMeanwhile) {
    TComm comm;
    ASSERT_EQ(comm.Open(1, 9600), 1);
    std::thread far_end([&] {
        // The byte arrives 700 ms into the break sequence; the purge at its end must remove it, so
        // the read below returns 0.
        std::this_thread::sleep_for(Ms(700));
        pty_.Send({0x00});
    });
    Stopwatch w;
    EXPECT_EQ(comm.SendBreak(), 1);
    double took = w.Elapsed();
    far_end.join();
    EXPECT_TRUE(Near(took, 2100.0));
    std::printf("[ timing ] SendBreak: %.1f ms (expected 2100)\n", took);
    std::uint8_t b;
    EXPECT_EQ(comm.Read(&b, 1), 0);
}

TEST_F(TCommOnPty, ALineThatHangsUpFailsAtOnce) {
    TComm comm;
    ASSERT_EQ(comm.Open(1, 57600), 1);
    // Closing the master hangs up the slave side the port holds.
    pty_.CloseMaster();
    // Created after the hang-up so only Read's calls are recorded: one ReadFile, then
    // ClearCommError on its failure.
    testutil::CallRecorder calls;
    std::uint8_t b[4] = {};
    Stopwatch w;
    EXPECT_EQ(comm.Read(b, 4), 0);
    EXPECT_LT(w.Elapsed(), 100.0) << "a hung-up line must not wait for the time-out";
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"ReadFile", "ClearCommError"}));
    EXPECT_EQ(comm.Write(b, 4), 0);
}

}  // namespace
