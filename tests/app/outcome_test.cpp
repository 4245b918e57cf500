// How a run ends: the total time, the completion box, a failure half way,
// and the port the run leaves open until QUIT.
#include <QWidget>
#include <cinttypes>
#include <cstdio>
#include <ostream>

#include "platform/vcl/qt/widget.h"
#include "amplifier/faults.h"
#include "tests/app/run_support.h"

namespace ampflash::test {
namespace {

using amplifier::Target;

constexpr Micros kTickWrap = Micros{1} << 32;  // milliseconds: GetTickCount wraps here

// GetTickCount at `t`.
std::uint32_t Tick(Micros t) { return static_cast<std::uint32_t>(t / kMs); }

struct TimeCase {
    const char* name;
    std::uint32_t elapsed_ms;  // what the run's tick counts are to differ by
    const char* status;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class TotalTime : public RunTest, public ::testing::WithParamInterface<TimeCase> {
protected:
    // Starts a new amplifier and a DISPLAY-only run at `start` (a whole
    // millisecond); `extra_ms` of idle time pass as the run begins. Returns the
    // run's first and last moments (START's repaint, the completion box).
    std::pair<Micros, Micros> RunAt(Micros start, std::uint64_t extra_ms) {
        clock().AdvanceTo(start);
        StartAmplifier();
        samples.clear();
        at_box.clear();
        bool added = false;
        auto sample = repaints.on_repaint;
        repaints.on_repaint = [&, sample](const RepaintCounter::Call& call) {
            sample(call);
            // The first step has set its status and not yet touched the line.
            if (!added && std::string(form->StatusBar1->SimpleText) == "Adjusting baud rate ...") {
                added = true;
                clock().Advance(static_cast<Micros>(extra_ms) * kMs);
            }
        };
        Start();
        repaints.on_repaint = sample;
        EXPECT_TRUE(ErrorBoxes().empty());
        if (samples.empty() || at_box.empty()) return {0, 0};
        return {samples.front().time, at_box.back().time};
    }
};

TEST_P(TotalTime, IsShownInMinutesSecondsAndMilliseconds) {
    const TimeCase c = GetParam();
    AcceptSections(640, 0, 0);
    Check(true, false, false);

    // A first run, begun two seconds before the tick count wraps, measures
    // how long the run itself takes.
    const Micros near_wrap = (kTickWrap - 2000) * kMs;
    const auto [first_start, first_end] = RunAt(near_wrap, 0);
    ASSERT_LT(first_start / kMs, kTickWrap);
    ASSERT_GE(first_end / kMs, kTickWrap) << "the run is to cross the wrap of the tick count";
    const std::int64_t run_ms = first_end / kMs - first_start / kMs;
    char expected[64];
    std::snprintf(expected, sizeof expected, "Total time = %" PRId64 "min %02" PRId64 "sec %03" PRId64 "ms",
                  run_ms / 60000, run_ms % 60000 / 1000, run_ms % 1000);
    ASSERT_EQ(at_box.back().status, expected) << "across the wrap of the tick count";

    // The same run again, with idle time added so that its tick counts differ
    // by exactly the case's elapsed time (modulo 2^32, as the counter wraps).
    const std::uint64_t extra =
        (std::uint64_t{c.elapsed_ms} + (std::uint64_t{1} << 32) - static_cast<std::uint64_t>(run_ms)) % (std::uint64_t{1} << 32);
    const Micros second = (first_end / kMs + 1000) * kMs;
    const auto [start, end] = RunAt(second, extra);
    EXPECT_EQ(static_cast<std::uint32_t>(Tick(end) - Tick(start)), c.elapsed_ms);
    EXPECT_EQ(at_box.back().status, c.status);
    EXPECT_EQ(std::string(form->StatusBar1->SimpleText), c.status);
    EXPECT_TRUE(FlashHolds(Target::kDisplay, display));
}

INSTANTIATE_TEST_SUITE_P(
    Elapsed, TotalTime,
    ::testing::Values(TimeCase{"OneMinute23s456", 83456, "Total time = 1min 23sec 456ms"},
                      // A run that takes 2^32 + 5 ms shows 5 ms: the tick count has wrapped once.
                      TimeCase{"FiveMilliseconds", 5, "Total time = 0min 00sec 005ms"}),
    [](const auto& info) { return std::string(info.param.name); });

class CompletionBox : public RunTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CompletionBox, IsCaptionedWithTheTitleAndOwnedByTheWindow) {
    AcceptSections(64, 0, 0, GetParam());
    Check(true, false, false);
    bool busy_at_box = false;
    auto sample = boxes.on_box;
    boxes.on_box = [&, sample](const platform::MessageBoxCall& call) {
        sample(call);
        busy_at_box = !form->Button5->Enabled && !form->Button6->Enabled && !form->Button7->Enabled;
    };

    Start();

    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, "Firmware update completed !");
    EXPECT_EQ(boxes.calls[0].caption, GetParam());
    EXPECT_EQ(boxes.calls[0].type, static_cast<UINT>(MB_OK)) << "one OK button, no icon";
    EXPECT_EQ(boxes.calls[0].owner, form->Handle());
    EXPECT_TRUE(busy_at_box) << "the controls come back only after the box";
    EXPECT_TRUE(Idle());
}

INSTANTIATE_TEST_SUITE_P(Titles, CompletionBox, ::testing::Values("Ver 2.10 2004/03/01", ""),
                         [](const auto& info) { return std::string(*info.param ? "Title" : "EmptyTitle"); });

TEST_F(RunTest, FailureInControlLeavesDisplayWrittenAndANewRunStartsWithDisplay) {
    amplifier::Config config;
    std::string error;
    config.faults = {*amplifier::ParseFault("fail:control:0", &error)};  // CONTROL's first erase fails
    StartAmplifier(config);
    AcceptSections(1000, 1000, 1000);
    ChooseRate(57600);
    Check(true, true, true);
    const Bytes control_before(amp->Flash(Target::kControl).begin(), amp->Flash(Target::kControl).end());
    const Bytes decoder_before(amp->Flash(Target::kDecoder).begin(), amp->Flash(Target::kDecoder).end());

    Start();

    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, Box(3).text);
    EXPECT_EQ(boxes.calls[0].caption, Box(3).caption);
    EXPECT_EQ(boxes.calls[0].type, static_cast<UINT>(MB_OK | MB_ICONWARNING));
    // While the box is up the window still shows the failing step.
    ASSERT_EQ(at_box.size(), 1u);
    EXPECT_EQ(at_box[0].status, "Erasing flash memory ...");
    EXPECT_TRUE(at_box[0].bar1_visible);
    EXPECT_GT(at_box[0].bar2, 1);

    EXPECT_TRUE(FlashHolds(Target::kDisplay, display)) << "DISPLAY stays written";
    EXPECT_TRUE(std::ranges::equal(amp->Flash(Target::kControl), control_before)) << "the failed erase changed CONTROL";
    EXPECT_TRUE(std::ranges::equal(amp->Flash(Target::kDecoder), decoder_before)) << "DECODER is not attempted";
    auto expected = ExpectedSessions(57600, true, true, false);
    expected.pop_back();  // CONTROL's data session never comes
    expected.back().open_at_end = false;  // the report destroys the port object
    EXPECT_EQ(Sessions(), expected);
    EXPECT_EQ(Pauses().size(), 1u) << "no pause before DECODER";

    // The window idle, the step's text kept, both bars back at their start.
    EXPECT_TRUE(Idle());
    EXPECT_EQ(std::string(form->StatusBar1->SimpleText), "Erasing flash memory ...");
    EXPECT_FALSE(form->ProgressBar1->Visible);
    EXPECT_EQ(form->ProgressBar1->Position, 0);
    EXPECT_EQ(form->ProgressBar2->Position, 1) << "set to 0, held at its minimum of 1";
    EXPECT_EQ(form->CommOpen, 0);

    // START again: DISPLAY first, with the break, and this time all three.
    const std::size_t sessions_before = Sessions().size();
    boxes.calls.clear();
    Start();
    ASSERT_TRUE(ErrorBoxes().empty()) << ErrorBoxes()[0].text;
    const auto all = Sessions();
    ASSERT_GT(all.size(), sessions_before);
    EXPECT_EQ(std::vector<LineSession>(all.begin() + static_cast<std::ptrdiff_t>(sessions_before), all.end()),
              ExpectedSessions(57600, true, true, true));
    EXPECT_TRUE(FlashHolds(Target::kDisplay, display));
    EXPECT_TRUE(FlashHolds(Target::kControl, control));
    EXPECT_TRUE(FlashHolds(Target::kDecoder, decoder));
}

TEST_F(RunTest, PortStaysOpenAfterSuccessUntilQuit) {
    AcceptSections(256, 0, 0);
    Check(true, false, false);
    Start();
    ASSERT_TRUE(ErrorBoxes().empty());
    EXPECT_EQ(form->CommOpen, 1);
    ASSERT_FALSE(PortSessions().empty());
    EXPECT_LT(PortSessions().back().closed, 0) << "open after the run";
    const Micros quit_at = Now();

    form->Button7Click(form->Button7);

    EXPECT_EQ(form->CommOpen, 0);
    EXPECT_EQ(PortSessions().back().closed, quit_at) << "QUIT closes it";
    EXPECT_EQ(form->hWriteFile, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(vcl::WidgetOf(form)->isVisible());
}

}  // namespace
}  // namespace ampflash::test
