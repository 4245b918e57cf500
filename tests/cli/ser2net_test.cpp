// ampflash write through a real device server no one here wrote: Debian's
// ser2net (RFC 2217) in front of build/ampflash-sim on a pseudo-terminal.
// A pty carries no break, so the DISPLAY CPU cannot be reached this way; the
// CONTROL and DECODER sequences use none.
//
// ser2net leaves DTR and RTS unanswered (the pty has no modem lines) and
// answers "break off" with "break on": the client must carry on regardless.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/cli/flash_check.h"
#include "tests/cli/ser2net_process.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::Ampflash;
using clitest::ExpectFlashHolds;
using clitest::kCpuFlashSize;
using clitest::Lines;
using clitest::ReadFile;
using clitest::Ser2net;
using clitest::TempDir;

constexpr std::size_t kDecoderFlashSize = 8 * 1024 * 1024;
constexpr std::size_t kFactoryFirmware = 64 * 1024;  // the simulator's CPUs start with this much of it

updatefile::Bytes Pattern(std::size_t n, unsigned seed) {
    updatefile::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed + (i >> 7) * 17) & 0xFF);
    return b;
}

bool AllErased(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\xFF'; });
}

// A TCP client of the server that says nothing: the other user of the port.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Ser2netLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(clitest::kSer2net, X_OK), 0) << "ser2net is not installed ('./run test' installs it)";
        control_ = Pattern(3000, 3);    // 93.75 blocks: the last one padded
        decoder_ = Pattern(2000, 11);
        const auto r = updatefile::UpdateFileBuilder()
                           .Title("ser2net")
                           .Control(control_)
                           .Decoder(decoder_)
                           .Save(dir_.File("u.BIN"));
        ASSERT_EQ(r, "");
    }

    // The simulator on a pty, with ser2net in front of it.
    void Start(bool kick_old_user, const std::vector<std::string>& sim_options = {}) {
        std::vector<std::string> args = {"--pty", "--dump", dir_.File("flash"), "--time", "erase=100",
                                         "--time", "decoder-erase=300"};
        args.insert(args.end(), sim_options.begin(), sim_options.end());
        sim_ = std::make_unique<amptest::SimProcess>(args);
        ASSERT_FALSE(sim_->pty_path().empty()) << sim_->line();
        server_ = std::make_unique<Ser2net>(dir_.path(), sim_->pty_path(), kick_old_user);
        ASSERT_GT(server_->port(), 0) << ReadFile(dir_.File("ser2net.log"));
    }

    // Stops the simulator, which dumps its flash on the way out.
    void StopSim() {
        server_->Stop();
        EXPECT_EQ(sim_->Stop(), 0);
    }

    TempDir dir_;
    updatefile::Bytes control_, decoder_;
    std::unique_ptr<amptest::SimProcess> sim_;
    std::unique_ptr<Ser2net> server_;
};

// CONTROL and DECODER at the fastest and the slowest rate: the flash ends up
// holding the sections.
TEST_F(Ser2netLine, WritesControlAndDecoderAtEachEndOfTheRates) {
    for (const char* rate : {"57600", "9600"}) {
        SCOPED_TRACE(rate);
        Start(true);
        const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", server_->url(), "--rate", rate, "--only",
                                 "control,decoder"});
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(Lines(r.err), std::vector<std::string>{"ser2net: Firmware update completed !"});
        const auto out = Lines(r.out);
        EXPECT_NE(std::find(out.begin(), out.end(), "Loading DECODER Program ..."), out.end()) << r.out;
        StopSim();
        ExpectFlashHolds(ReadFile(dir_.File("flash/control.bin")), control_, kCpuFlashSize);
        ExpectFlashHolds(ReadFile(dir_.File("flash/decoder.bin")), decoder_, kDecoderFlashSize);
    }
}

// With kickolduser, a second client takes the port from a run in the middle
// of the CONTROL erase: the run ends at once with the window's error and the
// reason under it; the flash is left erased, nothing of the section in it.
TEST_F(Ser2netLine, AClientThatTakesThePortOverEndsTheRunWithItsReason) {
    Start(true, {"--time", "erase=3000"});
    int kicker = -1;
    const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", server_->url(), "--only", "control"}, {}, 120,
                            [&](const clitest::Result& so_far) {
                                if (kicker >= 0 || so_far.out.find("Erasing flash memory ...") == std::string::npos)
                                    return;
                                // The erase request has gone out; the tool polls for the answer.
                                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                                kicker = Connect(server_->port());
                            });
    ASSERT_GE(kicker, 0) << r.out;
    EXPECT_EQ(r.exit, 14) << r.err;
    const auto err = Lines(r.err);
    ASSERT_EQ(err.size(), 6u) << r.err;
    EXPECT_EQ(err[0], "Communication error: No response from CPU");
    // ser2net closes or resets the connection.
    EXPECT_EQ(err[1].rfind("  " + server_->url() + ": the server closed the connection", 0), 0u) << err[1];
    // The erase request went out, unanswered: the flash may be erased,
    // nothing is written.
    EXPECT_EQ(std::vector<std::string>(err.begin() + 2, err.end()),
              (std::vector<std::string>{"Stopped by the failure in CONTROL at erase-flash.",
                                        "CONTROL: untouched (the erase request went out, not answered)",
                                        "A new run must include CONTROL (--only control).",
                                        // The CONTROL CPU's boot ROM still has the line, through the
                                        // DISPLAY firmware; the file has no DISPLAY to begin with.
                                        "The DISPLAY firmware may still relay the line to the CONTROL CPU: switch "
                                        "the amplifier off and on before the new run."}));
    EXPECT_EQ(Lines(r.out).back(), "Erasing flash memory ...");
    close(kicker);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // the erase ends
    StopSim();
    const std::string flash = ReadFile(dir_.File("flash/control.bin"));
    ASSERT_EQ(flash.size(), kCpuFlashSize);
    EXPECT_TRUE(AllErased(flash)) << "a block reached the flash";
}

// Without kickolduser, a port that another client holds turns the run away
// before anything is sent: the port's box, the server's words under it, and
// the amplifier untouched (its firmware still in flash).
TEST_F(Ser2netLine, APortAnotherClientHoldsIsRefusedWithTheServersWords) {
    Start(false);
    const int other = Connect(server_->port());
    ASSERT_GE(other, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ser2net has opened the device for it
    const auto r = Ampflash({"write", dir_.File("u.BIN"), "--port", server_->url(), "--only", "control"});
    close(other);
    EXPECT_EQ(r.exit, 10) << r.err;
    EXPECT_EQ(Lines(r.err),
              (std::vector<std::string>{
                  "RS232-C ERROR !: Can Not Open Com Port",
                  "  " + server_->url() + ": the server closed the connection at once: \"Port already in use\"",
                  "  hint: it serves one client at a time: is another program connected to it?",
                  "Communication error: Can not open RS232-C port !",
                  "Stopped by the failure in CONTROL at adjust-baud-rate.", "CONTROL: untouched",
                  "A new run must include CONTROL (--only control)."}));
    StopSim();
    const std::string flash = ReadFile(dir_.File("flash/control.bin"));
    ASSERT_EQ(flash.size(), kCpuFlashSize);
    EXPECT_FALSE(AllErased(flash.substr(0, kFactoryFirmware))) << "the CONTROL flash was erased";
}

}  // namespace
