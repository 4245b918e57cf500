// Whole runs of START against the simulated amplifier on the virtual clock:
// every section lands in its flash, each port session runs at the rate its
// step must use, and the pauses come only after a written target.
#include <array>
#include <ostream>
#include <vector>

#include "tests/app/run_support.h"

namespace ampflash::test {
namespace {

using amplifier::Target;

constexpr std::size_t kDisplaySize = 1000;  // ends inside a block
constexpr std::size_t kControlSize = 2048;  // a multiple of 1024
constexpr std::size_t kDecoderSize = 3001;

// The expected pause before CONTROL: 16 steps 500 ms apart make up the 8 seconds, and bar_max is
// one below the step count. ExpectPauses compares only status, bar_max, steps and step_gap with
// these values, and it checks the two flags and the byte count directly.
const PauseSeen kControlPause{"Plese wait 8 second ...", 15, 16, 500 * kMs, true, true, 0};
const PauseSeen kDecoderPause{"Plese wait 5 second ...", 9, 10, 500 * kMs, true, true, 0};

// The size is asserted first, so the loop never indexes past the shorter vector. Pauses are then
// matched pairwise, which means their order counts.
void ExpectPauses(const std::vector<PauseSeen>& seen, const std::vector<PauseSeen>& expected) {
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each failure is labelled with the expected status text, so it shows which pause went
        // wrong.
        SCOPED_TRACE(expected[i].status);
        EXPECT_EQ(seen[i].status, expected[i].status);
        EXPECT_EQ(seen[i].bar_max, expected[i].bar_max);
        EXPECT_EQ(seen[i].steps, expected[i].steps);
        EXPECT_EQ(seen[i].step_gap, expected[i].step_gap);
        EXPECT_TRUE(seen[i].bar_set_up);
        EXPECT_TRUE(seen[i].positions_ok) << "step k shows k; the last step wraps to 0";
        EXPECT_EQ(seen[i].bytes_sent_during, 0u) << "nothing is sent during a pause";
    }
}

// The parameter is the baud rate that the user chooses for the run.
class AllTargets : public RunTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(AllTargets, WritesEverySectionAtItsRates) {
    const std::uint32_t rate = GetParam();
    AcceptSections(kDisplaySize, kControlSize, kDecoderSize, "V1.23 all targets");
    ChooseRate(rate);
    Check(true, true, true);

    Start();

    // The streamed text is evaluated only when the check fails, that is, when at least one error
    // box exists, so [0] always has an element.
    EXPECT_TRUE(ErrorBoxes().empty()) << ErrorBoxes()[0].text;
    EXPECT_TRUE(FlashHolds(Target::kDisplay, display));
    EXPECT_TRUE(FlashHolds(Target::kControl, control));
    EXPECT_TRUE(FlashHolds(Target::kDecoder, decoder));
    EXPECT_EQ(Sessions(), ExpectedSessions(rate, true, true, true))
        << "DISPLAY adjusts with the break at no more than 19200; CONTROL's second adjustment too";
    // There is no pause before DISPLAY, because nothing has been written yet. Each later target
    // gets its pause, in the order CONTROL, then DECODER.
    ExpectPauses(Pauses(), {kControlPause, kDecoderPause});

    // The end: the total time, the bars cleared, the port still open.
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, "Firmware update completed !");
    EXPECT_EQ(boxes.calls[0].caption, title);
    EXPECT_EQ(boxes.calls[0].type, static_cast<UINT>(MB_OK));
    EXPECT_EQ(boxes.calls[0].owner, form->Handle());
    ASSERT_EQ(at_box.size(), 1u);
    // An rfind starting at position 0 that returns 0 is a prefix test, so the elapsed time that
    // follows may vary.
    EXPECT_EQ(at_box[0].status.rfind("Total time = ", 0), 0u) << at_box[0].status;
    EXPECT_FALSE(at_box[0].bar1_visible);
    EXPECT_EQ(at_box[0].bar1, 0);
    EXPECT_EQ(form->ProgressBar2->Position, form->ProgressBar2->Min) << "set to 0, held at its minimum of 1";
    // A successful run leaves the port open. Only QUIT closes it.
    EXPECT_EQ(form->CommOpen, 1);
    EXPECT_TRUE(Idle());
}

INSTANTIATE_TEST_SUITE_P(Rates, AllTargets, ::testing::Values(57600u, 38400u, 19200u, 9600u),
                         [](const auto& info) { return std::to_string(info.param); });

struct Subset {
    const char* name;
    bool display, control, decoder;
};
// This gives gtest the case name instead of a byte dump in failure messages.
void PrintTo(const Subset& c, std::ostream* os) { *os << c.name; }

class Subsets : public RunTest, public ::testing::WithParamInterface<Subset> {};

TEST_P(Subsets, WriteOnlyTheCheckedTargetsAndPauseOnlyAfterAWrittenOne) {
    const Subset s = GetParam();
    AcceptSections(kDisplaySize, kControlSize, kDecoderSize);
    ChooseRate(38400);
    Check(s.display, s.control, s.decoder);
    // The flash contents are copied before the run, so that an unchosen target can be shown to be
    // unchanged afterwards.
    const std::array<Bytes, 3> before = {Bytes(amp->Flash(Target::kDisplay).begin(), amp->Flash(Target::kDisplay).end()),
                                         Bytes(amp->Flash(Target::kControl).begin(), amp->Flash(Target::kControl).end()),
                                         Bytes(amp->Flash(Target::kDecoder).begin(), amp->Flash(Target::kDecoder).end())};

    Start();

    EXPECT_TRUE(ErrorBoxes().empty());
    const std::array<bool, 3> chosen = {s.display, s.control, s.decoder};
    const std::array<const Bytes*, 3> sections = {&display, &control, &decoder};
    // The casts assume that Target's values 0, 1 and 2 name DISPLAY, CONTROL and DECODER, in the
    // order of the chosen and sections arrays.
    for (int t = 0; t < 3; ++t) {
        const auto target = static_cast<Target>(t);
        if (chosen[t]) {
            EXPECT_TRUE(FlashHolds(target, *sections[t]));
        } else {
            EXPECT_TRUE(std::ranges::equal(amp->Flash(target), before[t]))
                << updatefile::TargetOption(target) << " was not chosen and must keep its contents";
        }
    }
    EXPECT_EQ(Sessions(), ExpectedSessions(38400, s.display, s.control, s.decoder));
    std::vector<PauseSeen> pauses;
    // CONTROL pauses only after DISPLAY was written. DECODER pauses after either of them. For
    // example, ControlDecoder expects only kDecoderPause, and Control alone expects none.
    if (s.control && s.display) pauses.push_back(kControlPause);
    if (s.decoder && (s.display || s.control)) pauses.push_back(kDecoderPause);
    ExpectPauses(Pauses(), pauses);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, "Firmware update completed !");
    EXPECT_TRUE(Idle());
}

// The three single targets and the three pairs; all three together are covered by AllTargets.
INSTANTIATE_TEST_SUITE_P(Checked, Subsets,
                         ::testing::Values(Subset{"Display", true, false, false}, Subset{"Control", false, true, false},
                                           Subset{"Decoder", false, false, true},
                                           Subset{"DisplayControl", true, true, false},
                                           Subset{"DisplayDecoder", true, false, true},
                                           Subset{"ControlDecoder", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FileType of 0 means that no file has been accepted, so START must leave every control, the
// status text and the port untouched.
TEST_F(RunTest, NoAcceptedFileDoesNothing) {
    ASSERT_EQ(form->FileType, 0);
    // The state before the click is recorded so the test can show it is unchanged afterwards.
    const bool start_enabled = form->Button6->Enabled;
    const std::string status = form->StatusBar1->SimpleText;

    Start();

    EXPECT_TRUE(boxes.calls.empty());
    EXPECT_EQ(repaints.Count(), 0);
    EXPECT_TRUE(PortSessions().empty());
    EXPECT_EQ(form->Button6->Enabled, start_enabled);
    EXPECT_TRUE(form->Button5->Enabled);
    EXPECT_TRUE(form->Button7->Enabled);
    EXPECT_EQ(std::string(form->StatusBar1->SimpleText), status);
}

}  // namespace
}  // namespace ampflash::test
