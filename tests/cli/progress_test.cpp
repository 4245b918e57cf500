// The progress of a run as the command line shows it, driven in-process by
// the window against the simulated amplifier on the virtual clock: every
// piece of output carries the program-clock time it was written at, so that
// "a line at least every 10 s" is checked over minutes of line time.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/error_table.h"
#include "cli/render/progress.h"
#include "cli/run/run_watcher.h"
#include "cli/base/text.h"
#include "platform/serial/line_observer.h"
#include "platform/win32/ui_hooks.h"
#include "tests/support/sim_fixture.h"

namespace {

using ampflash::test::kSecond;
using platform::Micros;

// Output kept with the program-clock time of each piece.
class TimedOutput final : public cli::TextOutput {
public:
    struct Piece {
        Micros time;
        std::string text;
    };
    void Write(std::string text) override { pieces.push_back({platform::clock().Now(), std::move(text)}); }
    bool Flush(std::chrono::milliseconds) override { return true; }
    // The lines written, each with the time its end was written.
    std::vector<Piece> Lines() const {
        std::vector<Piece> lines;
        std::string open;
        for (const Piece& p : pieces) {
            open += p.text;
            for (std::size_t nl; (nl = open.find('\n')) != std::string::npos; open.erase(0, nl + 1))
                lines.push_back({p.time, open.substr(0, nl)});
        }
        return lines;
    }
    std::vector<Piece> pieces;
};

updatefile::Bytes Pattern(std::size_t n, unsigned seed) {
    updatefile::Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xFF);
    return b;
}

class ProgressOnTheVirtualClock : public ampflash::test::SimFormTest {
protected:
    // Runs START with the given text display attached as `ampflash write`
    // attaches it; returns the events' end.
    void Run(cli::TextProgress& text) {
        cli::RunWatcher watcher(text);
        auto line = std::make_shared<platform::LineObserverFanout>();
        line->Add(&watcher);
        platform::SetThreadLineObserver(line);
        form->Run.SetListener(&watcher);
        boxes.on_box = [&](const platform::MessageBoxCall&) { watcher.Box(nullptr); };
        cli::RunStartEvent start;
        start.time = Now();
        start.rate = 57600;
        TCheckBox* const boxes3[3] = {form->CheckBox1, form->CheckBox2, form->CheckBox3};
        for (int t = 0; t < 3; ++t)
            if (boxes3[t]->Checked) start.targets.push_back(t);
        run_start_ = Now();
        watcher.Begin(start);
        form->Button6->Click();
        watcher.Returned();
        watcher.Finish(watcher.exit());
        run_end_ = Now();
        form->Run.SetListener(nullptr);
        platform::SetThreadLineObserver(nullptr);
        line->Clear();  // the port stays open after a run
        boxes.on_box = nullptr;
    }
    Micros run_start_ = 0, run_end_ = 0;
};

TEST_F(ProgressOnTheVirtualClock, APipeGetsALineEveryTenSecondsAndAtEveryTenthOfASection) {
    // The decoder flash takes 20 s to erase: a wait in which the window
    // repaints nothing at all.
    amplifier::Config config;
    config.timing.decoder_erase = 20 * kSecond;
    StartAmplifier(config);
    const std::size_t sizes[3] = {6000, 3000, 40000};
    AcceptFile(updatefile::UpdateFileBuilder()
                   .Title("pipe")
                   .Display(Pattern(sizes[0], 1))
                   .Control(Pattern(sizes[1], 2))
                   .Decoder(Pattern(sizes[2], 3)));
    form->Radio57600->Checked = true;

    TimedOutput out;
    cli::TextProgress text(out, /*terminal=*/false, 80, /*verbose=*/false);
    Run(text);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, "Firmware update completed !");
    EXPECT_GT(run_end_ - run_start_, 40 * kSecond);  // pauses, erases, blocks: long enough to need signs of life

    const auto lines = out.Lines();
    ASSERT_FALSE(lines.empty());
    Micros previous = run_start_;
    for (const auto& l : lines) {
        EXPECT_LE(l.time - previous, 10 * kSecond) << "a silence of " << (l.time - previous) / 1000 << " ms before: "
                                                    << l.text;
        previous = l.time;
        for (char c : l.text) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << l.text;
    }
    EXPECT_EQ(lines.back().text.rfind("Total time = ", 0), 0u) << lines.back().text;

    // Every tenth of each section has its line, in order.
    const char* statuses[3] = {"Loading DISPLAY Program ...", "Loading CONTROL Program ...",
                               "Loading DECODER Program ..."};
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(statuses[t]);
        std::vector<int> percents;
        for (const auto& l : lines) {
            int pct = -1;
            const std::string prefix = std::string(statuses[t]) + "  ";
            if (l.text.rfind(prefix, 0) == 0 && std::sscanf(l.text.c_str() + prefix.size(), " %d%%", &pct) == 1)
                percents.push_back(pct);
        }
        ASSERT_EQ(percents.size(), 10u);
        for (int tenth = 1; tenth <= 10; ++tenth) {
            EXPECT_GE(percents[tenth - 1], tenth * 10);
            EXPECT_LT(percents[tenth - 1], tenth * 10 + 10);
        }
    }

    // The long wait shows as lines of its own, with the time it has taken.
    int erase_lines = 0;
    for (const auto& l : lines)
        if (l.text.rfind("Erasing 8MB flash memory ...  ", 0) == 0 && l.text.ends_with(" elapsed")) ++erase_lines;
    EXPECT_GE(erase_lines, 2);
}

TEST_F(ProgressOnTheVirtualClock, OnATerminalTheLineKeepsItsWidthAndIsRedrawnAtMostTenTimesASecond) {
    AcceptFile(updatefile::UpdateFileBuilder().Title("tty").Display(Pattern(20000, 1)));
    form->Radio57600->Checked = true;
    form->CheckBox2->Checked = false;
    form->CheckBox3->Checked = false;

    TimedOutput out;
    cli::TextProgress text(out, /*terminal=*/true, 100, /*verbose=*/false);
    Run(text);

    // The drawings of the transfer step: the same width throughout, so that
    // the figures stand still while they change.
    std::vector<TimedOutput::Piece> draws;
    for (const auto& p : out.pieces)
        if (p.text.rfind("\rLoading DISPLAY Program ...  [", 0) == 0 && p.text.ends_with("\x1b[K")) draws.push_back(p);
    ASSERT_GE(draws.size(), 20u);
    for (const auto& d : draws) EXPECT_EQ(d.text.size(), draws.front().text.size()) << d.text;
    for (std::size_t i = 1; i < draws.size(); ++i)
        EXPECT_GE(draws[i].time - draws[i - 1].time, cli::TextProgress::kRedrawEvery) << draws[i].text;
    // 20000 bytes at 57600 bps take about 3.7 s: about as many drawings as
    // tenths of a second, not one per block (625).
    EXPECT_LE(draws.size(), 45u);
}

}  // namespace
