// ampflash write as a real process against build/ampflash-sim, with real
// signals: SIGINT stops it between two exchanges and it says what each
// program's flash holds; a terminal that goes away lets the run finish;
// after SIGKILL the port opens again at once, for anyone. And processes that
// write one program each, one right after the other, leave every flash right.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using namespace std::chrono_literals;
using clitest::AmpflashProcess;
using clitest::Lines;
using clitest::ReadFile;
using clitest::TempDir;

constexpr std::size_t kCpuFlash = 256 * 1024;
constexpr std::size_t kDecoderFlash = 8 * 1024 * 1024;
constexpr std::size_t kDisplaySize = 6000;  // 188 blocks (the last one padded), about 1 s at 57600
constexpr std::uint32_t kDisplayBlocks = 189;
constexpr const char* kWaiting = "Waiting for the amplifier to restart ...";

updatefile::Bytes Pattern(std::size_t n, unsigned seed) {
    updatefile::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 151 + seed * 37 + (i >> 7)) & 0xFF);
    return b;
}

// Where a flash dump first differs from its section followed by erased
// bytes; its size when it holds exactly that.
std::size_t FirstDifference(const std::string& flash, const updatefile::Bytes& section, std::size_t size) {
    std::string want(section.begin(), section.end());
    want.resize(size, '\xFF');
    if (flash.size() != size) return 0;
    return static_cast<std::size_t>(std::mismatch(flash.begin(), flash.end(), want.begin()).first - flash.begin());
}

class Signals : public ::testing::Test {
protected:
    void SetUp() override {
        sections_[0] = Pattern(kDisplaySize, 1);
        sections_[1] = Pattern(3000, 2);
        sections_[2] = Pattern(3000, 3);
        ASSERT_EQ(updatefile::UpdateFileBuilder()
                      .Title("signals")
                      .Display(sections_[0])
                      .Control(sections_[1])
                      .Decoder(sections_[2])
                      .Save(dir_.File("u.BIN")),
                  "");
    }

    // ampflash-sim over RFC 2217, dumping into flash/, with these times.
    std::unique_ptr<amptest::SimProcess> Sim(const std::vector<std::string>& times) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--dump", dir_.File("flash")};
        for (const auto& t : times) args.insert(args.end(), {"--time", t});
        auto sim = std::make_unique<amptest::SimProcess>(args);
        EXPECT_NE(sim->port(), 0) << sim->line();
        return sim;
    }
    std::vector<std::string> Write(const amptest::SimProcess& sim, const std::string& only) const {
        return {"write", dir_.File("u.BIN"), "--port", "rfc2217:" + sim.url(), "--only", only};
    }
    std::size_t Dumped(const char* name, int target) const {
        return FirstDifference(ReadFile(dir_.File(std::string("flash/") + name)), sections_[target],
                               target == 2 ? kDecoderFlash : kCpuFlash);
    }

    TempDir dir_;
    updatefile::Bytes sections_[3];
};

// SIGINT while the DISPLAY flash is erased, and while its blocks go out: the
// erase, and the block in flight, are finished; then the run stops, the
// port is closed, and the last lines say where it stopped and what the
// flash holds. A second SIGINT ends it at once. Each run starts the moment
// the one before has exited: the port is free at once (and the write
// program a stopped run left has given up), and the last writes the program
// whole.
TEST_F(Signals, SigintStopsBetweenExchangesAndSaysWhatItLeft) {
    enum Kind { kDuringErase, kInBlocks, kTwiceDuringErase };
    struct Case {
        const char* what;
        Kind kind;
        const char* step_seen;  // SIGINT once this step shows, after `delay`
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {
        {"during the erase", kDuringErase, "Erasing flash memory ...", 300ms},
        // The second one comes while the first waits for the erase to end.
        {"twice during the erase", kTwiceDuringErase, "Erasing flash memory ...", 300ms},
        {"in the middle of the blocks", kInBlocks, "Loading DISPLAY Program ...", 400ms},
    };
    auto sim = Sim({"erase=1500"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AmpflashProcess run(Write(*sim, "display,control"));
        ASSERT_TRUE(run.WaitFor(c.step_seen)) << run.Finish().err;
        std::this_thread::sleep_for(c.delay);
        run.Signal(SIGINT);
        if (c.kind == kTwiceDuringErase) {
            std::this_thread::sleep_for(200ms);
            run.Signal(SIGINT);
        }
        const auto r = run.Finish();

        EXPECT_EQ(r.exit, 130) << r.err;
        const auto err = Lines(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err[0],
                  "ampflash write: SIGINT: stopping at the next point between two exchanges (a second SIGINT ends at "
                  "once)");
        if (c.kind == kTwiceDuringErase) {
            // Ended there and then: no stop, no state to tell.
            ASSERT_EQ(err.size(), 2u) << r.err;
            EXPECT_EQ(err[1], "ampflash write: SIGINT again: ending at once; what the amplifier holds is not known");
        } else {
            ASSERT_EQ(err.size(), 5u) << r.err;
        }
        if (c.kind == kInBlocks) {
            // Stopped between two blocks: the next one is the one after the
            // last acknowledged, and it is neither the first nor the last.
            int next = 0, acked = 0;
            char stop = 0;
            ASSERT_EQ(std::sscanf(err[1].c_str(), "Stopped on SIGINT in DISPLAY before block %d of 189 (send-program%c",
                                  &next, &stop),
                      2)
                << err[1];
            EXPECT_EQ(err[1], "Stopped on SIGINT in DISPLAY before block " + std::to_string(next) +
                                  " of 189 (send-program).");
            EXPECT_EQ(err[2], "DISPLAY: partly written (blocks " + std::to_string(next - 1) + " of 189 acknowledged)");
            acked = next - 1;
            EXPECT_GT(acked, 0);
            EXPECT_LT(next, static_cast<int>(kDisplayBlocks));
        } else if (c.kind == kDuringErase) {
            EXPECT_EQ(err[1], "Stopped on SIGINT in DISPLAY before load-write-program.");
            EXPECT_EQ(err[2], "DISPLAY: erased (nothing written)");
        }
        if (err.size() == 5) {
            EXPECT_EQ(err[3], "CONTROL: untouched");
            EXPECT_EQ(err[4], "A new run must include DISPLAY and CONTROL (--only display,control).");
        }
        // Only a stop that left a write program running waits for it.
        const auto out = Lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back() == kWaiting, c.kind == kInBlocks) << out.back();
    }
    auto args = Write(*sim, "display");
    args.push_back("--no-wait");
    const auto again = clitest::Ampflash(args);
    EXPECT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(sim->Stop(), 0);
    EXPECT_EQ(Dumped("display.bin", 0), kCpuFlash);
}

// SIGINT during the decoder flash erase: no point to stop at until the erase
// has ended, and the signal's message says so and how long that takes; then
// the run stops before the first block.
TEST_F(Signals, SigintDuringTheDecoderEraseSaysTheEraseIsFinishedFirst) {
    auto sim = Sim({"erase=100", "decoder-erase=1500"});
    AmpflashProcess run(Write(*sim, "decoder"));
    ASSERT_TRUE(run.WaitFor("Erasing 8MB flash memory ...")) << run.Finish().err;
    std::this_thread::sleep_for(300ms);
    run.Signal(SIGINT);
    const auto r = run.Finish();
    EXPECT_EQ(r.exit, 130) << r.err;
    const auto err = Lines(r.err);
    ASSERT_GE(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0],
              "ampflash write: SIGINT: the decoder flash erase under way is finished first (about 8 s, at most 21.5 s "
              "from its start), then the run stops (a second SIGINT ends at once)");
    EXPECT_EQ(err[1], "Stopped on SIGINT in DECODER before block 1 of 95 (send-program).");
    EXPECT_EQ(sim->Stop(), 0);
}

// The terminal goes away (a dropped ssh session: SIGHUP, and writes to it
// fail): the run goes on to its end and the flash is right.
TEST_F(Signals, AHangUpLetsTheRunFinish) {
    auto sim = Sim({"erase=100"});
    auto args = Write(*sim, "display");
    args.push_back("--no-wait");
    AmpflashProcess run(args, {"TERM=xterm"}, /*on_terminal=*/true);
    ASSERT_TRUE(run.WaitFor("Loading DISPLAY Program ..."));
    run.HangUp();
    int signal = 0;
    const auto r = run.Finish(60, &signal);
    EXPECT_EQ(signal, 0) << "ended by a signal";
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(sim->Stop(), 0);
    EXPECT_EQ(Dumped("display.bin", 0), kCpuFlash);
}

// SIGKILL in the middle of a run on a pseudo-terminal: the port opens again
// at once, for the same user and for another one (the exclusive use the
// killed process had taken goes with it).
TEST_F(Signals, AfterSigkillThePortOpensAgainAtOnce) {
    amptest::SimProcess sim({"--pty", "--time", "erase=100"});
    const std::string pty = sim.pty_path();
    ASSERT_FALSE(pty.empty()) << sim.line();
    ASSERT_EQ(::chmod(pty.c_str(), 0666), 0);  // so that another user may open it at all

    AmpflashProcess run({"write", dir_.File("u.BIN"), "--port", pty, "--only", "control"});
    ASSERT_TRUE(run.WaitFor("Loading CONTROL Program ...")) << run.Finish().err;
    run.Signal(SIGKILL);
    int signal = 0;
    run.Finish(10, &signal);
    ASSERT_EQ(signal, SIGKILL);

    // Opens the pty as `uid` (0: as we are), with a lock as ampflash takes
    // one; 0 or the errno. Tried for at most a second.
    auto open_as = [&pty](uid_t uid) {
        int result = -1;
        for (int attempt = 0; attempt < 100 && result != 0; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(10ms);
            const pid_t child = fork();
            if (child == 0) {
                if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(EPERM);
                const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) _exit(errno);
                _exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno);
            }
            int status = 0;
            waitpid(child, &status, 0);
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return result;
    };
    EXPECT_EQ(open_as(0), 0) << std::strerror(open_as(0));
    const int other = open_as(65534);
    EXPECT_EQ(other, 0) << "another user: " << std::strerror(other);
}

// One process per program, each started the moment the one before has
// exited: the DISPLAY and CONTROL write programs, and the decoder's receiver,
// have given up by then, so no run's bit-rate probes are written into a
// flash, and each program's flash holds just its section.
TEST_F(Signals, ProcessesOneAfterTheOtherLeaveEveryFlashRight) {
    auto sim = Sim({"erase=100", "decoder-erase=500", "firmware-start=1000"});
    const char* only[3] = {"display", "control", "decoder"};
    for (const char* target : only) {
        SCOPED_TRACE(target);
        const auto r = clitest::Ampflash(Write(*sim, target));
        EXPECT_EQ(r.exit, 0) << r.err;
        const auto out = Lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), kWaiting);
    }
    EXPECT_EQ(sim->Stop(), 0);
    EXPECT_EQ(Dumped("display.bin", 0), kCpuFlash);
    EXPECT_EQ(Dumped("control.bin", 1), kCpuFlash);
    EXPECT_EQ(Dumped("decoder.bin", 2), kDecoderFlash);
}

}  // namespace
