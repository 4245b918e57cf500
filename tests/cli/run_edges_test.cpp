// What ampflash write says at the edges of a run, against build/ampflash-sim:
// a line without a break, a reply lost after its block went out, a stop in
// the middle of a negotiation and the run its advice names, a signal in the
// wait after a completed run. Each says what the amplifier holds, and the
// exit status is the one the run's end states.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/cli_process.h"
#include "tests/rfc2217/sim_process.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using clitest::AmpflashProcess;
using clitest::Lines;
using clitest::ReadFile;
using clitest::TempDir;

constexpr std::size_t kCpuFlash = 256 * 1024;

updatefile::Bytes Pattern(std::size_t n, unsigned seed) {
    updatefile::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 97 + seed * 41 + (i >> 6)) & 0xFF);
    return b;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The last JSON line of `out`.
QJsonObject LastEvent(const std::string& out) {
    const std::vector<std::string> lines = Lines(out);
    if (lines.empty()) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(lines.back())).object();
}

class RunEdges : public ::testing::Test {
protected:
    void SetUp() override {
        sections_[0] = Pattern(6000, 1);
        sections_[1] = Pattern(3000, 2);
        sections_[2] = Pattern(3000, 3);
        ASSERT_EQ(updatefile::UpdateFileBuilder()
                      .Title("edges")
                      .Display(sections_[0])
                      .Control(sections_[1])
                      .Decoder(sections_[2])
                      .Save(dir_.File("u.BIN")),
                  "");
    }
    std::unique_ptr<amptest::SimProcess> Sim(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--dump", dir_.File("flash"), "--time", "erase=100",
                                         "--time", "decoder-erase=300"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto sim = std::make_unique<amptest::SimProcess>(args);
        EXPECT_NE(sim->port(), 0) << sim->line();
        return sim;
    }
    std::vector<std::string> Write(const amptest::SimProcess& sim, const std::string& only) const {
        return {"write", dir_.File("u.BIN"), "--port", "rfc2217:" + sim.url(), "--only", only};
    }
    // How many leading bytes of a dumped CPU flash hold the section, and
    // whether every byte after them is erased.
    std::pair<std::size_t, bool> Held(const char* name, int target) const {
        const std::string flash = ReadFile(dir_.File(std::string("flash/") + name));
        const updatefile::Bytes& s = sections_[target];
        std::size_t n = 0;
        while (n < s.size() && n < flash.size() && static_cast<std::uint8_t>(flash[n]) == s[n]) ++n;
        const bool rest_erased = flash.size() == kCpuFlash &&
                                 std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(n), flash.end(),
                                             [](char c) { return c == '\xFF'; });
        return {n, rest_erased};
    }

    TempDir dir_;
    updatefile::Bytes sections_[3];
};

// A pseudo-terminal carries no break: the running DISPLAY firmware answers
// the bit-rate probe, and the erase request gets no answer. Nothing erased
// it: the report says untouched, and the JSON's end says the same exit.
TEST_F(RunEdges, WithoutABreakTheDisplayIsLeftUntouched) {
    amptest::SimProcess sim({"--pty", "--time", "erase=100"});
    ASSERT_FALSE(sim.pty_path().empty()) << sim.line();
    const auto r = clitest::Ampflash({"write", dir_.File("u.BIN"), "--port", sim.pty_path(), "--only", "display",
                                      "--rate", "19200", "--json"});
    const auto err = Lines(r.err);
    EXPECT_TRUE(Has(err, "DISPLAY: untouched (the erase request went out, not answered)")) << r.err;
    EXPECT_FALSE(Has(err, "DISPLAY: erased (nothing written)")) << r.err;
    const QJsonObject end = LastEvent(r.out);
    EXPECT_EQ(end["event"].toString(), "run-end") << r.out;
    EXPECT_EQ(end["targets"].toArray().at(0).toObject()["state"].toString(), "untouched");
    EXPECT_EQ(end["exit"].toInt(), r.exit);
    EXPECT_NE(r.exit, 0);
}

// The reply to the 31st block is lost (and, in a second run, wrong): the
// block went out and the write program programmed it. 30 acknowledged, the
// 31st sent, not confirmed; the flash holds 31 blocks.
TEST_F(RunEdges, ABlockWhoseReplyIsLostIsReportedSentNotConfirmed) {
    for (const char* fault : {"silent:display:checksum:30", "wrong:display:checksum:30"}) {
        SCOPED_TRACE(fault);
        auto sim = Sim({"--fault", fault});
        auto args = Write(*sim, "display");
        args.push_back("--no-wait");
        const auto r = clitest::Ampflash(args);
        EXPECT_NE(r.exit, 0);
        EXPECT_TRUE(Has(Lines(r.err),
                        "DISPLAY: partly written (blocks 30 of 189 acknowledged, the 31st sent, not confirmed)"))
            << r.err;
        EXPECT_EQ(sim->Stop(), 0);
        const auto [held, rest_erased] = Held("display.bin", 0);
        EXPECT_EQ(held, 31u * 32);
        EXPECT_TRUE(rest_erased);
    }
}

// Stopped right after a negotiation asked the DISPLAY firmware to relay the
// line ("WriteCont" for CONTROL, "WriteFlash" for DECODER): only the break
// of the DISPLAY sequence resets it, so the advice names DISPLAY too, and
// the run it names completes.
TEST_F(RunEdges, AStopInANegotiationAdvisesARunThatBeginsWithTheBreak) {
    struct Case {
        const char* only;
        const char* late;        // whose name comes 150 ms late: time for SIGINT inside the negotiation
        const char* negotiation;
        const char* advice;
        bool relay;              // the DISPLAY firmware is left relaying
    };
    const Case cases[] = {
        {"control", "late:display:name:*=150", "Negociating to DISPLAY CPU ...",
         "A new run must include DISPLAY and CONTROL (--only display,control).", true},
        {"decoder", "late:display:name:*=150", "Negociating to DISPLAY CPU ...",
         "A new run must include DISPLAY and DECODER (--only display,decoder).", true},
        // "WriteFlash" taken by the CONTROL firmware: the decoder section it
        // then waits for ends the relay by itself.
        {"decoder", "late:control:name:*=150", "Negociating to CONTROL CPU ...",
         "A new run must include DECODER (--only decoder).", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.only) + " " + c.negotiation);
        auto sim = Sim({"--fault", c.late});
        AmpflashProcess run(Write(*sim, c.only));
        ASSERT_TRUE(run.WaitFor(c.negotiation)) << run.Finish().err;
        run.Signal(SIGINT);
        const auto r = run.Finish();
        EXPECT_EQ(r.exit, 130) << r.err;
        const auto err = Lines(r.err);
        EXPECT_TRUE(Has(err, c.advice)) << r.err;
        EXPECT_EQ(std::any_of(err.begin(), err.end(),
                              [](const std::string& l) { return l.starts_with("The DISPLAY firmware may still relay"); }),
                  c.relay)
            << r.err;

        std::string only = c.advice;
        only = only.substr(only.find("--only ") + 7);
        only.resize(only.find(')'));
        const auto again = clitest::Ampflash(Write(*sim, only));
        EXPECT_EQ(again.exit, 0) << again.err;
    }
}

// Ctrl-C in the wait after "Firmware update completed !": the run stays
// completed (exit 0, run-end last and saying so); the wait is cut short
// with a word on how long the amplifier may still take data.
TEST_F(RunEdges, ASignalInTheWaitAfterACompletedRunKeepsItCompleted) {
    auto sim = Sim({});
    auto args = Write(*sim, "display");
    args.push_back("--json");
    AmpflashProcess run(args);
    ASSERT_TRUE(run.WaitFor("\"event\":\"wait\"")) << run.Finish().err;
    run.Signal(SIGINT);
    const auto r = run.Finish();
    EXPECT_EQ(r.exit, 0) << r.err;
    const QJsonObject end = LastEvent(r.out);
    EXPECT_EQ(end["event"].toString(), "run-end") << r.out;
    EXPECT_EQ(end["end"].toString(), "completed");
    EXPECT_EQ(end["exit"].toInt(), 0);
    const auto err = Lines(r.err);
    EXPECT_TRUE(Has(err, "ampflash write: SIGINT: not waiting for the amplifier to restart")) << r.err;
    EXPECT_TRUE(std::any_of(err.begin(), err.end(),
                            [](const std::string& l) { return l.find("may still take data for") != std::string::npos; }))
        << r.err;
}

}  // namespace
