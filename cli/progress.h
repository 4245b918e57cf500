// What a run shows while it goes, on standard output.
//
// On a terminal (standard output is one, and TERM is not "dumb") the current
// step is one line redrawn in place ("\r", the step, then "ESC [K" to clear
// the rest): the status text, the per-step bar and, while a section's data
// goes out, its bytes, the bytes per second and the time left for the
// section. A finished step stays as a line of its own. Anywhere else every
// step is one line, the status text alone, with no control characters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

namespace cli {

struct ProgressSample {
    std::string status;  // UTF-8, printable
    bool bar_visible = false;
    int bar_min = 0, bar_max = 0, bar_position = 0;
    // While a section's data goes out: its bytes sent so far and its size.
    bool transfer = false;
    std::int64_t done = 0, size = 0;
    std::int64_t now_us = 0;  // program clock
};

class ProgressView {
public:
    // `status` is the status text shown when the run starts; it is not a step.
    ProgressView(std::FILE* out, bool terminal, int columns, std::string status);

    void Update(const ProgressSample& s);
    // Something else is about to be printed (a box on stderr): the line drawn
    // in place is finished first, and not drawn again for the same step.
    void Interrupt();
    // The run is over.
    void Finish();

    // Terminal or not, by the rule above, for this file.
    static bool IsTerminal(std::FILE* out);
    static int Columns(std::FILE* out);

private:
    void StartStep(const ProgressSample& s);
    void Draw(const ProgressSample& s);
    std::string StepSummary() const;
    // Bytes per second over the last few seconds of this section; 0 while
    // there is too little to tell.
    double Rate() const;

    std::FILE* out_;
    bool terminal_;
    int columns_;
    std::string status_;
    bool drawn_ = false;       // a line is drawn in place and not yet ended
    bool interrupted_ = false; // this step's line was ended by Interrupt
    bool started_ = false;     // a step has begun (the start status is none)
    std::int64_t last_draw_us_ = 0;
    ProgressSample last_;
    std::int64_t step_start_us_ = 0;
    struct Point {
        std::int64_t t_us, done;
    };
    std::deque<Point> history_;
};

// "1.5 KiB", "12.0 KiB", "3.2 MiB", "512 B".
std::string FormatBytes(double bytes);

}  // namespace cli
