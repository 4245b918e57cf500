// The progress of a run as text, on standard output.
//
// On a terminal (standard output is one, and TERM is not "dumb") the step
// that runs is one line redrawn in place ("\r", the line, then "ESC [K" to
// clear the rest), at most ten times a second, its fields at fixed places:
// the status text, the per-step bar, and while a section's data goes out its
// percent, bytes, bytes per second and time left; during a wait the time the
// step has taken. A finished step stays as a line of its own.
//
// Anywhere else (a pipe, a file, a CI log) there are no control characters:
// a line with the status text when a step starts, a line at every 10 % of a
// section, and a line whenever kPlainEvery has passed since the last one, so
// that a log shows a run that lives.
//
// Verbose adds the time since the start to every line, the line events (the
// port opened and closed, its settings, the break) and each target written.
// Where a failure or a stop left each target is said after the run, on
// standard error, in any case.
#pragma once

#include <string>

#include "cli/render/output.h"
#include "cli/run/run_events.h"

namespace cli {

class TextProgress final : public RunEvents {
public:
    TextProgress(TextOutput& out, bool terminal, int columns, bool verbose);

    void RunStart(const RunStartEvent& e) override;
    void StepStart(const StepEvent& e) override;
    void Progress(const ProgressEvent& e) override;
    void LineNote(const LineNoteEvent& e) override;
    void TargetEnd(const TargetEndEvent& e) override;
    void BeforeBox() override;
    void RunStopped(const RunEndEvent& e) override;

    // Terminal or not, by the rule above, for a descriptor.
    // (cli/render/terminal.cpp; Windows's console: terminal_windows.cpp)
    static bool IsTerminal(int fd);
    // The terminal's width, or kDefaultColumns when it cannot be told.
    static int Columns(int fd);
    static constexpr int kDefaultColumns = 80;

    // A plain line at least this often; the program looks at the window at
    // least every 1.6 s during a run (the longest stretch without a call on
    // the line is the break sequence's second break), so no two lines are
    // more than 10 s apart.
    static constexpr Micros kPlainEvery = 8'000'000;
    static constexpr Micros kRedrawEvery = 100'000;  // terminal: at most 10 redraws a second
    static constexpr int kPlainDeciles = 10;         // a line at every 10 % of a section

private:
    std::string Stamp(Micros t) const;
    void Line(Micros t, const std::string& text);
    void EndDrawn(bool with_summary);
    void Draw(const ProgressEvent& e);
    std::string Summary() const;
    std::string Figures(const ProgressEvent& e) const;

    TextOutput& out_;
    bool terminal_;
    int columns_;
    bool verbose_;
    Micros start_ = 0;
    bool drawn_ = false;        // a line is drawn in place and not yet ended
    bool have_step_ = false;    // a step runs (and its events are drawn)
    StepEvent step_;
    ProgressEvent last_;        // the step's latest progress
    Micros last_draw_ = 0;
    Micros last_line_ = 0;      // plain: when the last line was written
    int next_decile_ = 1;       // plain: the next tenth of the section that gets a line
};

// "1.5 KiB", "12.0 KiB", "3.2 MiB", "512 B".
std::string FormatBytes(double bytes);
// "0:07", "12:34", "150:00".
std::string FormatDuration(double seconds);

}  // namespace cli
