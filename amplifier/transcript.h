// The amplifier's transcript: every byte on the line both ways, every line
// action of the host and every happening inside the amplifier, with its time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "amplifier/faults.h"
#include "amplifier/line.h"

namespace amplifier {

// Things that happen inside the amplifier, recorded in the transcript.
enum class Happening : std::uint8_t {
    kHeldInReset,       // cpu: the break holds the DISPLAY CPU in reset
    kBootRom,           // cpu: boot ROM listening
    kLockedOn,          // cpu: boot ROM adjusted to `rate`
    kEraseStart,        // cpu (or decoder)
    kEraseDone,         // cpu (or decoder)
    kEraseFailed,       // cpu
    kProgramStarted,    // cpu: the boot ROM runs the uploaded program, the channel at `rate`
    kCpuStopped,        // cpu: the program came to an instruction the CPU cannot execute
    kWatchdogReset,     // cpu
    kFirmwareStarting,  // cpu
    kFirmwareReady,     // cpu
    kNoFirmware,        // cpu: blank flash, nothing runs
    kRelayStart,        // display: relay to the CONTROL CPU
    kRelayEnd,          // display
    kSectionEnd,        // cpu (or decoder): the blocks stopped; the section is complete
    kProgramFailed,     // decoder: a block could not be programmed
    kOverrun,           // cpu: a byte came while the one before was unread; it is lost
    kFramingError,      // cpu: a byte lost its stop bit on the way (fault)
    kLineDropped,       // the host's line is gone (fault)
    kLostInBreak,       // a host byte sent while the break holds the line
};
const char* HappeningName(Happening h);

struct LineRecord {
    enum class Kind : std::uint8_t { kToAmp, kToHost, kBreak, kDtr, kRts, kHostRate, kEvent };
    Micros time = 0;  // bytes: the end of the stop bit at the receiver; others: when it took effect
    Kind kind = Kind::kEvent;
    Target cpu = Target::kDisplay;  // bytes: the CPU that took or sent it; events: where it happened
    std::uint8_t sent = 0;          // the byte as sent
    std::uint8_t seen = 0;          // as the receiver took it (differs when garbled)
    bool garbled = false;           // sent at a rate (or frame) the receiver was not set to
    bool on = false;                // kBreak, kDtr, kRts
    std::uint32_t rate = 0;         // bytes: the sender's rate; kHostRate: the new rate; events: a rate
    Happening what = Happening::kBootRom;  // kEvent
};
std::string Describe(const LineRecord& r);

// The last `limit` records (0 keeps none).
class Transcript {
public:
    explicit Transcript(std::size_t limit) : limit_(limit) {}

    void Record(const LineRecord& r);
    void Note(Micros t, Target where, Happening what, std::uint32_t rate = 0);
    void RecordLine(Micros t, LineRecord::Kind kind, bool on, std::uint32_t rate = 0);
    // Called with every record as it is made, whatever the limit keeps.
    void OnRecord(std::function<void(const LineRecord&)> watcher) { watcher_ = std::move(watcher); }

    const std::deque<LineRecord>& records() const { return records_; }
    std::vector<std::uint8_t> BytesToAmp() const;
    std::vector<std::uint8_t> BytesToHost() const;
    std::vector<Micros> TimesToHost() const;

private:
    std::size_t limit_;
    std::deque<LineRecord> records_;
    std::function<void(const LineRecord&)> watcher_;
};

}  // namespace amplifier
