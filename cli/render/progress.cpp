#include "cli/render/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cli {
namespace {

constexpr int kMaxBarWidth = 30;
constexpr int kMinBarWidth = 5;  // narrower, and the bar is left out
constexpr const char* kClearToEnd = "\x1b[K";

// Display cells of a UTF-8 text, one per character.
int Cells(const std::string& s) {
    int n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// "[####......]" in at most `width` cells, or nothing when there is no room.
std::string Bar(std::int64_t pos, std::int64_t min, std::int64_t max, int width) {
    width = std::min(width, kMaxBarWidth + 2) - 2;
    if (width < kMinBarWidth) return {};
    std::int64_t filled = 0;
    if (max > min) filled = std::clamp<std::int64_t>((pos - min) * width / (max - min), 0, width);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]";
}

// "  2.0/5.9 KiB": both in the unit of the larger, the first as wide as the
// second, so that the figure keeps its width as it grows.
std::string Pair(double done, double size) {
    double div = 1;
    const char* unit = "B";
    const char* format = "%.0f";
    if (size >= 1024.0 * 1024) div = 1024.0 * 1024, unit = "MiB", format = "%.1f";
    else if (size >= 1024) div = 1024, unit = "KiB", format = "%.1f";
    char total[32], part[32];
    std::snprintf(total, sizeof total, format, size / div);
    std::snprintf(part, sizeof part, format, done / div);
    std::string p = part;
    if (p.size() < std::strlen(total)) p.insert(0, std::strlen(total) - p.size(), ' ');
    return p + "/" + total + " " + unit;
}

// "  5.6 KiB/s" in a fixed width; blank while the speed is not known.
std::string Speed(double bytes_per_second) {
    char buf[32];
    if (bytes_per_second <= 0) return std::string(11, ' ');
    std::snprintf(buf, sizeof buf, "%5.1f KiB/s", bytes_per_second / 1024);
    return buf;
}

// "  0:07 left" in a fixed width; blank when not known.
std::string Left(double seconds) {
    if (seconds < 0) return std::string(11, ' ');
    char buf[32];
    std::snprintf(buf, sizeof buf, "%6s left", FormatDuration(seconds).c_str());
    return buf;
}

// Cut to `columns` - 1 display cells: a line that wraps could not be redrawn
// in place.
std::string Fit(const std::string& line, int columns) {
    const int room = std::max(columns - 1, 10);
    int cells = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (++cells > room) return line.substr(0, i);
    }
    return line;
}

std::string Trim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

std::string FormatBytes(double bytes) {
    char buf[32];
    if (bytes < 1024) std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    else if (bytes < 1024.0 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
    else std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
    return buf;
}

std::string FormatDuration(double seconds) {
    const long s = std::lround(std::ceil(std::max(0.0, seconds)));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

TextProgress::TextProgress(TextOutput& out, bool terminal, int columns, bool verbose)
    : out_(out), terminal_(terminal), columns_(columns > 0 ? columns : kDefaultColumns), verbose_(verbose) {}

std::string TextProgress::Stamp(Micros t) const {
    if (!verbose_) return {};
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%8.3f] ", static_cast<double>(t - start_) / 1e6);
    return buf;
}

void TextProgress::Line(Micros t, const std::string& text) {
    if (terminal_) {
        // Above the line drawn in place, which is drawn again after it.
        out_.Write("\r" + Fit(Stamp(t) + text, columns_) + kClearToEnd + "\n");
        if (drawn_) {
            drawn_ = false;
            Draw(last_);
        }
    } else {
        out_.Write(Stamp(t) + text + "\n");
        last_line_ = t;
    }
}

void TextProgress::RunStart(const RunStartEvent& e) {
    start_ = e.time;
    last_line_ = e.time;
    if (!verbose_) return;
    std::string text = "writing";
    for (std::size_t i = 0; i < e.targets.size(); ++i) {
        const int t = e.targets[i];
        text += std::string(i ? ", " : " ") + TargetCaption(t) + " (" + std::to_string(e.sizes[t]) + " bytes)";
    }
    text += " at " + std::to_string(e.rate) + " bps through " + e.port;
    if (!e.device.empty() && e.device != e.port) text += " (" + e.device + ")";
    Line(e.time, text);
}

void TextProgress::StepStart(const StepEvent& e) {
    if (terminal_) EndDrawn(true);
    have_step_ = true;
    step_ = e;
    last_ = ProgressEvent{};
    last_.time = e.time;
    last_.status = e.status;
    next_decile_ = 1;
    if (terminal_) {
        Draw(last_);
    } else {
        Line(e.time, e.status);
    }
}

void TextProgress::Progress(const ProgressEvent& e) {
    if (!have_step_) return;
    last_ = e;
    if (terminal_) {
        if (drawn_ && e.time - last_draw_ < kRedrawEvery) return;
        Draw(e);
        return;
    }
    bool due = e.time - last_line_ >= kPlainEvery;
    if (e.transfer && e.size > 0) {
        const int decile = static_cast<int>(e.done * kPlainDeciles / e.size);
        if (decile >= next_decile_) {
            due = true;
            next_decile_ = decile + 1;
        }
    }
    if (due) Line(e.time, Trim(e.status + "  " + Figures(e)));
}

std::string TextProgress::Figures(const ProgressEvent& e) const {
    if (e.transfer) {
        char pct[16];
        std::snprintf(pct, sizeof pct, "%3d%%", e.size > 0 ? static_cast<int>(e.done * 100 / e.size) : 100);
        return std::string(pct) + "  " + Pair(static_cast<double>(e.done), static_cast<double>(e.size)) + "  " +
               Speed(e.bytes_per_second) + "  " + Left(e.seconds_left);
    }
    // A wait: how long it has taken so far.
    return FormatDuration(static_cast<double>(e.step_elapsed) / 1e6) + " elapsed";
}

void TextProgress::Draw(const ProgressEvent& e) {
    // The status text, then the bar in the room that the figures after it
    // leave on the line.
    std::string line = e.status;
    if (e.transfer || e.bar_visible) {
        const std::string tail = "  " + Figures(e);
        const int room = columns_ - 1 - Cells(e.status) - 2 - Cells(tail);
        const std::string bar = e.transfer ? Bar(e.done, 0, e.size, room)
                                           : Bar(e.bar_position, e.bar_min, e.bar_max, room);
        if (!bar.empty()) line += "  " + bar;
        line += tail;
    }
    out_.Write("\r" + Fit(Stamp(e.time) + line, columns_) + kClearToEnd);
    drawn_ = true;
    last_draw_ = e.time;
}

std::string TextProgress::Summary() const {
    std::string line = step_.status;
    if (last_.transfer) {
        // The step has ended with the run going on: its section went out whole.
        const double seconds = static_cast<double>(last_.time - step_.time) / 1e6;
        line += "  " + FormatBytes(static_cast<double>(last_.size));
        if (seconds > 0) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " in %.1f s, %.1f KiB/s", seconds,
                          static_cast<double>(last_.size) / seconds / 1024);
            line += buf;
        }
    }
    return line;
}

void TextProgress::EndDrawn(bool with_summary) {
    if (!drawn_) return;
    if (with_summary) out_.Write("\r" + Fit(Stamp(step_.time) + Summary(), columns_) + kClearToEnd + "\n");
    else out_.Write("\n");
    drawn_ = false;
}

void TextProgress::LineNote(const LineNoteEvent& e) {
    if (verbose_) Line(e.time, "  " + e.text);
}

void TextProgress::TargetEnd(const TargetEndEvent& e) {
    if (!verbose_) return;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s written: %lld bytes in %.1f s", TargetCaption(e.target),
                  static_cast<long long>(e.size), static_cast<double>(e.elapsed) / 1e6);
    if (terminal_) EndDrawn(true);
    Line(e.time, buf);
}

void TextProgress::BeforeBox() {
    // The box's line goes to standard error: what is drawn here ends first,
    // and is out before it.
    if (terminal_) EndDrawn(false);
    have_step_ = false;
    out_.Flush(std::chrono::milliseconds(500));
}

void TextProgress::RunStopped(const RunEndEvent& e) {
    // A step cut short is not summed up: its line ends as it stands.
    if (terminal_) EndDrawn(e.completed);
    have_step_ = false;
    if (e.completed) Line(e.time, e.status);
    out_.Flush(std::chrono::milliseconds(500));
}

}  // namespace cli
