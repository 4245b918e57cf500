#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace cli {
namespace {

constexpr std::int64_t kRedrawEveryUs = 100'000;  // at most 10 redraws a second
constexpr std::int64_t kRateWindowUs = 3'000'000; // speed over the last 3 s
constexpr std::int64_t kRateMinSpanUs = 300'000;  // below that, no speed yet
constexpr int kMaxBarWidth = 30;
constexpr int kMinBarWidth = 5;  // narrower, and the bar is left out
constexpr int kDefaultColumns = 80;
constexpr int kSpeedCells = 24;  // "  5.6 KiB/s  0:12 left"
constexpr const char* kClearToEnd = "\x1b[K";

// Display cells of a UTF-8 text, one per character.
int Cells(const std::string& s) {
    int n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// "[####......]" in `width` cells, or nothing when there is no room for one.
std::string Bar(std::int64_t pos, std::int64_t min, std::int64_t max, int width) {
    width = std::min(width, kMaxBarWidth + 2) - 2;
    if (width < kMinBarWidth) return {};
    std::int64_t filled = 0;
    if (max > min) filled = std::clamp<std::int64_t>((pos - min) * width / (max - min), 0, width);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "]";
}

// "2.0/5.9 KiB": both in the unit of the larger.
std::string Pair(double done, double size) {
    char buf[48];
    if (size < 1024) std::snprintf(buf, sizeof buf, "%.0f/%.0f B", done, size);
    else if (size < 1024.0 * 1024) std::snprintf(buf, sizeof buf, "%.1f/%.1f KiB", done / 1024, size / 1024);
    else std::snprintf(buf, sizeof buf, "%.1f/%.1f MiB", done / (1024.0 * 1024), size / (1024.0 * 1024));
    return buf;
}

std::string Duration(double seconds) {
    const long s = std::lround(std::ceil(std::max(0.0, seconds)));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// Cut to `columns` - 1 display cells, counting UTF-8 sequences as one cell:
// a line that wraps could not be redrawn in place.
std::string Fit(const std::string& line, int columns) {
    const int room = std::max(columns - 1, 10);
    int cells = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        if (++cells > room) return line.substr(0, i);
    }
    return line;
}

}  // namespace

std::string FormatBytes(double bytes) {
    char buf[32];
    if (bytes < 1024) std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    else if (bytes < 1024.0 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
    else std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
    return buf;
}

ProgressView::ProgressView(std::FILE* out, bool terminal, int columns, std::string status)
    : out_(out), terminal_(terminal), columns_(columns), status_(std::move(status)) {}

bool ProgressView::IsTerminal(std::FILE* out) {
    const char* term = std::getenv("TERM");
    return isatty(fileno(out)) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

int ProgressView::Columns(std::FILE* out) {
    winsize ws{};
    if (ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return kDefaultColumns;
}

void ProgressView::Update(const ProgressSample& s) {
    if (s.status != status_) {
        StartStep(s);
        return;
    }
    const bool was_transfer = last_.transfer;
    last_ = s;
    if (s.transfer) {
        if (!was_transfer) history_.clear();
        history_.push_back({s.now_us, s.done});
        while (history_.size() > 2 && s.now_us - history_[1].t_us >= kRateWindowUs) history_.pop_front();
    }
    if (!terminal_ || interrupted_ || !started_) return;
    if (drawn_ && s.now_us - last_draw_us_ < kRedrawEveryUs) return;
    Draw(s);
}

void ProgressView::StartStep(const ProgressSample& s) {
    if (terminal_ && drawn_) {
        // The step that ends keeps its line, with what it achieved.
        std::fprintf(out_, "\r%s%s\n", Fit(StepSummary(), columns_).c_str(), kClearToEnd);
    }
    drawn_ = false;
    interrupted_ = false;
    started_ = true;
    status_ = s.status;
    last_ = s;
    step_start_us_ = s.now_us;
    history_.clear();
    if (s.transfer) history_.push_back({s.now_us, s.done});
    if (terminal_) {
        Draw(s);
    } else {
        std::fprintf(out_, "%s\n", status_.c_str());
        std::fflush(out_);
    }
}

std::string ProgressView::StepSummary() const {
    std::string line = status_;
    if (last_.transfer) {
        // The step has ended with the run going on: its section went out whole.
        const double seconds = static_cast<double>(last_.now_us - step_start_us_) / 1e6;
        line += "  " + FormatBytes(static_cast<double>(last_.size));
        if (seconds > 0) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " in %.1f s, ", seconds);
            line += buf + FormatBytes(static_cast<double>(last_.size) / seconds) + "/s";
        }
    }
    return line;
}

double ProgressView::Rate() const {
    if (history_.size() < 2) return 0;
    const Point& a = history_.front();
    const Point& b = history_.back();
    const std::int64_t span = b.t_us - a.t_us;
    if (span < kRateMinSpanUs) return 0;
    return static_cast<double>(b.done - a.done) * 1e6 / static_cast<double>(span);
}

void ProgressView::Draw(const ProgressSample& s) {
    // The status text, then the bar in the room that the figures after it
    // leave on the line.
    std::string tail;
    std::int64_t pos = s.bar_position, min = s.bar_min, max = s.bar_max;
    if (s.transfer) {
        pos = s.done, min = 0, max = s.size;
        char pct[16];
        std::snprintf(pct, sizeof pct, " %3d%%", s.size > 0 ? static_cast<int>(s.done * 100 / s.size) : 100);
        tail = pct + std::string("  ") + Pair(static_cast<double>(s.done), static_cast<double>(s.size));
        if (const double rate = Rate(); rate > 0) {
            tail += "  " + FormatBytes(rate) + "/s";
            tail += "  " + Duration(static_cast<double>(s.size - s.done) / rate) + " left";
        } else {
            // Room for the speed to come, so that the bar keeps its width.
            tail += std::string(kSpeedCells, ' ');
        }
    }
    std::string line = status_;
    if (s.transfer || s.bar_visible) {
        const int room = columns_ - 1 - Cells(status_) - 2 - Cells(tail);
        const std::string bar = Bar(pos, min, max, room);
        if (!bar.empty()) line += "  " + bar;
        line += tail;
    }
    std::fprintf(out_, "\r%s%s", Fit(line, columns_).c_str(), kClearToEnd);
    std::fflush(out_);
    drawn_ = true;
    last_draw_us_ = s.now_us;
}

void ProgressView::Interrupt() {
    if (!terminal_ || !drawn_) return;
    std::fputs("\n", out_);
    std::fflush(out_);
    drawn_ = false;
    interrupted_ = true;
}

void ProgressView::Finish() {
    if (terminal_ && drawn_) {
        std::fprintf(out_, "\r%s%s\n", Fit(StepSummary(), columns_).c_str(), kClearToEnd);
        drawn_ = false;
    }
    std::fflush(out_);
}

}  // namespace cli
