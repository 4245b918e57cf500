#include "cli/run/line_trace.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/error_table.h"
#include "cli/base/cli.h"
#include "cli/base/text.h"
#include "protocol/block_reply.h"

namespace cli {

bool LineTrace::Open(const std::string& path, const std::string& command) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) {
        std::fprintf(stderr, "ampflash %s: cannot write the trace to %s: %s\n", command.c_str(),
                     Printable(path).c_str(), std::strerror(errno));
        return false;
    }
    path_ = path;
    command_ = command;
    start_ = platform::clock().Now();
    char when[64] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (gmtime_r(&now, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    std::fprintf(file_,
                 "# %s line trace, started %s\n"
                 "# seconds since the start; '>' bytes to the line, '<' bytes from it (hex); line events by name\n",
                 ("ampflash " + command + " " + kProgramVersion).c_str(), when);
    Flush();
    return true;
}

void LineTrace::Flush() {
    if (!file_) return;
    if (std::fflush(file_) == 0 && !std::ferror(file_)) return;
    lost_why_ = std::strerror(errno);
    std::fprintf(stderr, "ampflash %s: the trace %s cannot be written: %s; the %s goes on without it\n",
                 command_.c_str(), Printable(path_).c_str(), lost_why_.c_str(),
                 command_ == "probe" ? "probe" : "run");
    std::fclose(file_);
    file_ = nullptr;
}

int LineTrace::ExitStatus(int status) const {
    if (!lost()) return status;
    std::fprintf(stderr, "ampflash %s: the trace %s is incomplete (%s)\n", command_.c_str(), Printable(path_).c_str(),
                 lost_why_.c_str());
    return status == kExitOk ? kExitFailure : status;
}

LineTrace::~LineTrace() {
    if (file_) std::fclose(file_);
}

void LineTrace::Time(Micros t) {
    const Micros d = t - start_;
    std::fprintf(file_, "%6lld.%06lld  ", static_cast<long long>(d / 1'000'000), static_cast<long long>(d % 1'000'000));
}

void LineTrace::Event(Micros t, const char* what, const std::string& detail, bool ok) {
    if (!file_) return;
    Time(t);
    if (detail.empty()) std::fprintf(file_, "%s\n", what);
    else std::fprintf(file_, "%-6s %s%s\n", what, detail.c_str(), ok ? "" : " (refused)");
    Flush();
}

void LineTrace::Bytes(Micros t, char direction, const std::uint8_t* data, std::size_t n) {
    if (!file_ || n == 0) return;
    for (std::size_t at = 0; at < n; at += kBytesPerLine) {
        Time(t);
        std::fputc(direction, file_);
        std::fputc(at == 0 ? ' ' : '+', file_);
        for (std::size_t i = at; i < n && i < at + kBytesPerLine; ++i) std::fprintf(file_, " %02X", data[i]);
        std::fputc('\n', file_);
    }
    if (std::ferror(file_)) Flush();
}

void LineTrace::Opened(Micros t, const std::string& device) {
    // The bytes below are the plain ones, as the RFC 2217 layer has them; the
    // TLS around them is marked here.
    const bool tls = Lower(device).starts_with("rfc2217s:");
    Event(t, "open", Printable(device) + (tls ? "  (TLS)" : ""));
}
void LineTrace::Closed(Micros t) { Event(t, "close", ""); }
void LineTrace::LineSet(Micros t, const platform::LineSettings& s, bool ok) {
    Event(t, "line", platform::DescribeLine(s), ok);
}
void LineTrace::Dtr(Micros t, bool on, bool ok) { Event(t, "dtr", on ? "on" : "off", ok); }
void LineTrace::Rts(Micros t, bool on, bool ok) { Event(t, "rts", on ? "on" : "off", ok); }
void LineTrace::Break(Micros t, bool on, bool ok) { Event(t, "break", on ? "on" : "off", ok); }
void LineTrace::Purge(Micros t, bool rx, bool tx, bool ok) {
    Event(t, "purge", std::string(rx ? "rx" : "") + (rx && tx ? " " : "") + (tx ? "tx" : ""), ok);
}
void LineTrace::Sent(Micros t, const std::uint8_t* data, std::size_t n) {
    if (answer_ >= 0) block_.clear();  // a new block after an answer
    answer_ = -1;
    block_.insert(block_.end(), data, data + n);
    if (block_.size() > protocol::kBlockSize) block_.erase(block_.begin(), block_.end() - protocol::kBlockSize);
    Bytes(t, '>', data, n);
}
void LineTrace::Received(Micros t, const std::uint8_t* data, std::size_t n) {
    if (n > 0 && answer_ < 0) answer_ = data[0];
    Bytes(t, '<', data, n);
}
void LineTrace::Lost(Micros t, bool reading) {
    Event(t, "lost", reading ? "the device failed a read: the line is gone" : "the device failed a write: the line is gone");
}

void LineTrace::StepStart(const StepEvent& e) {
    std::string detail = TargetOption(e.target);
    detail += std::string(detail.empty() ? "" : " ") + app::RunStepName(e.step);
    Event(e.time, "step", detail + "  " + e.status);
}

void LineTrace::Failure(const FailureEvent& e) {
    std::string text = "failure " + std::to_string(e.code) + ": " + e.text;
    if (e.target != kNoTarget) text += std::string(" (") + TargetCaption(e.target) + ", step " + app::RunStepName(e.step);
    if (e.block > 0) text += ", block " + std::to_string(e.block);
    if (e.target != kNoTarget) text += ")";
    // A wrong answer to a block: which byte would have confirmed it.
    if (e.code == kErrReplyDataCheckSum && block_.size() == protocol::kBlockSize && answer_ >= 0) {
        char bytes[64];
        std::snprintf(bytes, sizeof bytes, ": expected %02X, received %02X",
                      protocol::BlockReply(block_.data(), block_.size()), answer_);
        text += bytes;
    }
    Comment(text);
}

void LineTrace::RunStopped(const RunEndEvent& e) {
    Comment(e.completed ? "run completed: " + e.status : "run ended, exit status " + std::to_string(e.exit));
}

void LineTrace::Comment(const std::string& text) {
    if (!file_) return;
    std::fprintf(file_, "# %s\n", text.c_str());
    Flush();
}

}  // namespace cli
