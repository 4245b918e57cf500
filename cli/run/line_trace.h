// --trace FILE: a transcript of the serial line for support.
//
// One line per happening, the time first (seconds since the trace began, on
// the program clock, to the microsecond):
//
//     2.412731  >  00                          bytes the port took for the line, in hex
//     2.414102  <  00                          bytes read from the line
//     0.000214  open   rfc2217://host:2217     the device a port name stood for ("(TLS)" after an rfc2217s:// one)
//     0.000388  line   19200 8N1               settings (a new bit rate is a new line)
//     0.000391  dtr    on                      also rts, break on/off, purge rx tx
//     4.210087  close
//     0.000000  step   display adjust  Adjusting baud rate ...
//
// More than kBytesPerLine bytes continue on lines marked ">+" / "<+" with the
// same time. Reads that end with nothing are not written. Lines starting
// with '#' are comments: the header, the failure and the end of the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/run/run_events.h"
#include "platform/serial/line_observer.h"

namespace cli {

class LineTrace final : public platform::LineObserver, public RunEvents {
public:
    // Opens `path` for writing (replacing it) for `ampflash COMMAND`; false
    // after saying why on standard error.
    bool Open(const std::string& path, const std::string& command);
    ~LineTrace() override;

    void Opened(Micros t, const std::string& device) override;
    void Closed(Micros t) override;
    void LineSet(Micros t, const platform::LineSettings& s, bool ok) override;
    void Dtr(Micros t, bool on, bool ok) override;
    void Rts(Micros t, bool on, bool ok) override;
    void Break(Micros t, bool on, bool ok) override;
    void Purge(Micros t, bool rx, bool tx, bool ok) override;
    void Sent(Micros t, const std::uint8_t* data, std::size_t n) override;
    void Received(Micros t, const std::uint8_t* data, std::size_t n) override;
    void Lost(Micros t, bool reading) override;

    void StepStart(const StepEvent& e) override;
    void Failure(const FailureEvent& e) override;
    void RunStopped(const RunEndEvent& e) override;

    // A free comment line ("# text").
    void Comment(const std::string& text);

    // The trace could not be written whole (a full disk, /dev/full): said
    // on standard error when it happened, and nothing more is written.
    bool lost() const { return !lost_why_.empty(); }
    // The exit status of a command that would end with `status`: a failure
    // when the trace was lost (said again, as the last word).
    int ExitStatus(int status) const;

    static constexpr std::size_t kBytesPerLine = 32;

private:
    void Event(Micros t, const char* what, const std::string& detail, bool ok = true);
    void Bytes(Micros t, char direction, const std::uint8_t* data, std::size_t n);
    void Time(Micros t);
    // Flushes; the first failure to write is the trace lost.
    void Flush();

    std::FILE* file_ = nullptr;
    Micros start_ = 0;
    std::string path_, command_;
    std::string lost_why_;
    // The last data block that went out and the answer read after it: what
    // a checksum failure compares.
    std::vector<std::uint8_t> block_;
    int answer_ = -1;
};

}  // namespace cli
