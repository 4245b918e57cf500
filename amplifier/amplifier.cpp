#include "amplifier/amplifier.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "protocol/WritePrograms.h"

namespace amplifier {

namespace {

// ---- Boot ROM ----
//   host -> CPU  0x00 at 19200 bps or less   CPU -> host  0x00 at that rate (locked on)
//   host -> CPU  0x55                        CPU -> host  0xAA erased, 0xFF erase failed
//   host -> CPU  2 size bytes, high first    CPU -> host  each byte echoed
//   host -> CPU  the program                 CPU -> host  each byte echoed, then 0xAA
constexpr std::uint8_t kAdjustByte = 0x00;
constexpr std::uint32_t kBootMaxRate = 19200;
constexpr std::uint8_t kEraseRequest = 0x55;
constexpr std::uint8_t kErased = 0xAA;
constexpr std::uint8_t kEraseFailed = 0xFF;
constexpr std::uint8_t kUploadDone = 0xAA;
constexpr std::uint8_t kUploadRefused = 0xFF;  // a size of 0 or beyond the RAM area
// The program goes to 0xFFE080; the write program keeps its stack at 0xFFF000.
constexpr std::size_t kMaxUpload = 0xFFF000 - 0xFFE080;

// ---- Running firmware ----
//   host -> CPU  0x00 at 9600..57600        CPU -> host  0x00 at that rate
//   host -> DISP "WriteCont\n"              DISP -> host "DISP\n", then relays to CONTROL in boot mode
//   host -> DISP "WriteFlash\n"             DISP -> host "DISP\n", then relays to the CONTROL firmware
//   host -> CONT "WriteFlash\n"             CONT -> host "CONT\n", erases the decoder flash,
//                                           then 0xAA and the erased 64 KiB sectors (2 bytes, high first)
//   host -> CONT 32-byte blocks             CONT -> host the negated sum of each block
constexpr std::uint32_t kFirmwareRates[] = {9600, 19200, 38400, 57600};
constexpr std::uint32_t kFirmwareInitialRate = 9600;
constexpr char kWriteCont[] = "WriteCont\n";
constexpr char kWriteFlash[] = "WriteFlash\n";
constexpr char kDisplayName[] = "DISP";
constexpr char kControlName[] = "CONT";
constexpr std::size_t kNameLength = 4;
constexpr std::uint8_t kNameEnd = '\n';  // the fifth byte of the name reply
constexpr std::uint8_t kLineEnd = '\n';
constexpr std::size_t kMaxCommandLine = 32;
constexpr std::uint8_t kDecoderErased = 0xAA;
constexpr std::size_t kDecoderSector = 64 * 1024;
constexpr std::uint16_t kDecoderSectors = kDecoderFlashSize / kDecoderSector;

// ---- Write program (and the CONTROL firmware's decoder transfer) ----
//   host -> CPU  32 bytes                    CPU -> host  r with r + sum = 0 (mod 256);
//                                            the bitwise complement of r when the block
//                                            could not be programmed
constexpr std::uint8_t kErasedByte = 0xFF;

// ---- Faults: what "wrong" sends, and default times ----
constexpr std::uint8_t kWrongBitRateAnswer = 0x80;
constexpr std::uint8_t kWrongEraseAnswer = 0x00;
constexpr std::uint8_t kWrongFinal = 0xFF;
constexpr std::uint8_t kWrongDecoderErased = 0x55;
constexpr Micros kDefaultSplitGap = 300'000;
constexpr Micros kDefaultLate = 1'000'000;
constexpr Micros kDefaultSlow = 100'000;

// The host's receive queue holds at most this much, like a driver's buffer.
constexpr std::size_t kHostRxLimit = 64 * 1024;
// The firmware made from the seed fills this much of each flash.
constexpr std::size_t kFactoryCpuImage = 64 * 1024;
constexpr std::size_t kFactoryDecoderImage = 1024 * 1024;

constexpr std::uint32_t kStandardRates[] = {300,   600,   1200,  2400,  4800,   9600,   14400,
                                            19200, 28800, 38400, 57600, 115200, 230400};
constexpr double kRateTolerance = 0.035;
constexpr double kCpuClockHz = 19'660'800.0;

std::uint64_t SplitMix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool IsFirmwareRate(std::uint32_t rate) {
    return std::find(std::begin(kFirmwareRates), std::end(kFirmwareRates), rate) != std::end(kFirmwareRates);
}

Micros Millis(int param, Micros fallback) { return param >= 0 ? Micros{param} * 1000 : fallback; }

bool IsBlank(const std::vector<std::uint8_t>& flash) {
    return std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == kErasedByte; });
}

std::uint8_t NegatedSum(const std::uint8_t* block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) sum += block[i];
    return static_cast<std::uint8_t>(-sum);
}

// Programs one 32-byte unit at `addr`. A cell only goes from 1 to 0, so the
// unit must lie inside the memory and hold no 0 where the data has a 1 (it
// was erased first); otherwise nothing is written and the result is false.
// The decoder firmware skips a unit of 32 bytes 0xFF, which changes no cell,
// wherever it lies: the block that closes an 8 MiB section is one.
enum class BlankUnit { kProgrammed, kSkipped };
bool ProgramBlock(std::vector<std::uint8_t>& flash, std::size_t addr, const std::uint8_t* block, BlankUnit blank) {
    if (blank == BlankUnit::kSkipped &&
        std::all_of(block, block + kBlockSize, [](std::uint8_t b) { return b == kErasedByte; }))
        return true;
    if (addr + kBlockSize > flash.size()) return false;
    for (std::size_t i = 0; i < kBlockSize; ++i)
        if ((block[i] & ~flash[addr + i]) != 0) return false;
    for (std::size_t i = 0; i < kBlockSize; ++i) flash[addr + i] = block[i];
    return true;
}

struct TxByte {
    Micros start;
    Micros end;  // the end of its stop bit: when the receiver has it
    std::uint8_t byte;
    std::uint32_t rate;
    bool frame_ok;  // 8 data bits, no parity, one stop bit
};

// One serial transmitter: bytes go out back to back, each 10 bit times long,
// from the moment they are ready.
class Transmitter {
public:
    Micros Queue(Micros ready, std::uint8_t byte, std::uint32_t rate, bool frame_ok = true) {
        Micros start;
        Micros end;
        if (has_tail_ && ready <= tail_end_ && rate == burst_rate_) {
            ++burst_index_;
            start = tail_end_;
            end = ByteEnd(burst_start_, burst_index_, rate);
        } else {
            start = has_tail_ ? std::max(ready, tail_end_) : ready;
            burst_start_ = start;
            burst_index_ = 0;
            burst_rate_ = rate;
            end = ByteEnd(start, 0, rate);
        }
        has_tail_ = true;
        tail_end_ = end;
        q_.push_back({start, end, byte, rate, frame_ok});
        return end;
    }

    // How many of `n` bytes ready at `ready` would be out by `deadline`.
    std::size_t Preview(Micros ready, std::uint32_t rate, std::size_t n, Micros deadline) const {
        Transmitter copy;
        copy.has_tail_ = has_tail_;
        copy.tail_end_ = tail_end_;
        copy.burst_start_ = burst_start_;
        copy.burst_index_ = burst_index_;
        copy.burst_rate_ = burst_rate_;
        std::size_t count = 0;
        while (count < n && copy.Queue(ready, 0, rate) <= deadline) ++count;
        return count;
    }

    // The line goes idle at `t`: a byte still on the way is cut off.
    void CutAt(Micros t) {
        while (!q_.empty() && q_.back().end > t) q_.pop_back();
        if (tail_end_ > t) tail_end_ = t;
        burst_rate_ = 0;
    }

    // Drops the bytes that have not started by `t`.
    void DropNotStarted(Micros t) {
        while (!q_.empty() && q_.back().start >= t) q_.pop_back();
        tail_end_ = q_.empty() ? std::min(tail_end_, t) : q_.back().end;
        burst_rate_ = 0;
    }

    Micros TailEnd(Micros now) const { return has_tail_ ? std::max(tail_end_, now) : now; }
    bool Empty() const { return q_.empty(); }
    const TxByte& Front() const { return q_.front(); }
    void Pop() { q_.pop_front(); }
    std::size_t Size() const { return q_.size(); }

private:
    std::deque<TxByte> q_;
    bool has_tail_ = false;
    Micros tail_end_ = 0;
    Micros burst_start_ = 0;
    std::uint64_t burst_index_ = 0;
    std::uint32_t burst_rate_ = 0;
};

enum class TimerKind : std::uint8_t {
    kHostLine,
    kHostBreak,
    kHostDtr,
    kHostRts,
    kBreakReset,
    kBootStart,
    kEraseDone,
    kProgramStart,
    kWatchdog,
    kFirmwareReady,
    kRelayStart,
    kDecoderEraseStart,
    kDecoderEraseDone,
    kDecoderIdle,
    kDropLine,
};

struct Timer {
    Micros time;
    std::uint64_t seq;
    TimerKind kind;
    int cpu;
    std::uint64_t epoch;
    std::uint32_t a;
    std::uint32_t b;
    bool operator>(const Timer& o) const { return time != o.time ? time > o.time : seq > o.seq; }
};

enum class AfterReset : std::uint8_t { kHold, kBoot, kRunFirmware };

struct HostLine {
    std::uint32_t rate = 9600;
    bool frame_ok = true;
};

}  // namespace

Micros ByteEnd(Micros start, std::uint64_t index, std::uint32_t rate) {
    if (rate == 0) rate = 1;
    const std::uint64_t numerator = (index + 1) * kBitsPerByte * 1'000'000ull;
    return start + static_cast<Micros>((numerator + rate - 1) / rate);
}

std::uint32_t RateForBitRateRegister(std::uint8_t n) {
    const double exact = kCpuClockHz / (32.0 * (n + 1));
    for (std::uint32_t r : kStandardRates)
        if (std::fabs(exact - r) <= r * kRateTolerance) return r;
    return static_cast<std::uint32_t>(std::lround(exact));
}

const char* CpuStateName(CpuState s) {
    switch (s) {
        case CpuState::kReset: return "reset";
        case CpuState::kBootAdjust: return "boot ROM, adjusting";
        case CpuState::kBootReady: return "boot ROM, ready";
        case CpuState::kBootErasing: return "boot ROM, erasing";
        case CpuState::kBootSize: return "boot ROM, waiting for the size";
        case CpuState::kBootUpload: return "boot ROM, loading";
        case CpuState::kWriteProgram: return "write program";
        case CpuState::kHung: return "hung";
        case CpuState::kFirmware: return "firmware";
    }
    return "?";
}

const char* HappeningName(Happening h) {
    switch (h) {
        case Happening::kHeldInReset: return "held in reset by the break";
        case Happening::kBootRom: return "boot ROM listening";
        case Happening::kLockedOn: return "boot ROM locked on";
        case Happening::kEraseStart: return "erase started";
        case Happening::kEraseDone: return "erase done";
        case Happening::kEraseFailed: return "erase failed";
        case Happening::kProgramStarted: return "write program started";
        case Happening::kUnknownProgram: return "unknown program: CPU hangs";
        case Happening::kWatchdogReset: return "watchdog reset";
        case Happening::kFirmwareStarting: return "firmware starting";
        case Happening::kFirmwareReady: return "firmware ready";
        case Happening::kNoFirmware: return "blank flash: no firmware";
        case Happening::kRelayStart: return "relay to CONTROL";
        case Happening::kRelayEnd: return "relay ended";
        case Happening::kSectionEnd: return "section ended";
        case Happening::kProgramFailed: return "block not programmed";
        case Happening::kLineDropped: return "line dropped";
        case Happening::kLostInBreak: return "host byte lost in the break";
    }
    return "?";
}

std::string Describe(const LineRecord& r) {
    char head[48];
    std::snprintf(head, sizeof head, "%4lld.%06lld ", static_cast<long long>(r.time / 1'000'000),
                  static_cast<long long>(r.time % 1'000'000));
    std::string s = head;
    char buf[96];
    switch (r.kind) {
        case LineRecord::Kind::kToAmp:
        case LineRecord::Kind::kToHost:
            std::snprintf(buf, sizeof buf, "%s %-7s 0x%02X", r.kind == LineRecord::Kind::kToAmp ? "host>amp" : "amp>host",
                          TargetName(r.cpu), r.sent);
            s += buf;
            if (r.garbled) {
                std::snprintf(buf, sizeof buf, " garbled to 0x%02X", r.seen);
                s += buf;
            }
            std::snprintf(buf, sizeof buf, " @%u", r.rate);
            s += buf;
            break;
        case LineRecord::Kind::kBreak: s += r.on ? "break on" : "break off"; break;
        case LineRecord::Kind::kDtr: s += r.on ? "DTR on" : "DTR off"; break;
        case LineRecord::Kind::kRts: s += r.on ? "RTS on" : "RTS off"; break;
        case LineRecord::Kind::kHostRate:
            std::snprintf(buf, sizeof buf, "host line %u bps%s", r.rate, r.on ? "" : " (not 8N1)");
            s += buf;
            break;
        case LineRecord::Kind::kEvent:
            std::snprintf(buf, sizeof buf, "%-7s %s", TargetName(r.cpu), HappeningName(r.what));
            s += buf;
            if (r.rate) {
                std::snprintf(buf, sizeof buf, " (%u bps)", r.rate);
                s += buf;
            }
            break;
    }
    return s;
}

struct Amplifier::Impl {
    struct Cpu {
        Target id;
        CpuState state = CpuState::kFirmware;
        std::uint64_t epoch = 0;
        std::uint32_t rate = kFirmwareInitialRate;
        Transmitter tx;
        bool held_by_break = false;
        // boot ROM
        int erase_index = 0;
        int size_count = 0;
        bool size_deferred = false;
        std::uint8_t size_hi = 0;
        std::size_t upload_size = 0;
        std::vector<std::uint8_t> ram;
        // write program
        std::array<std::uint8_t, kBlockSize> block{};
        std::size_t fill = 0;
        int block_index = 0;
        std::size_t addr = 0;
        bool failed = false;    // sticky: nothing more is programmed, every reply inverted
        bool sleeping = false;  // saw a break: waits for the watchdog
        Micros watchdog_deadline = 0;
        // firmware
        std::string line;
    };

    Config cfg;
    const Timing& tm;
    Micros now;
    std::array<std::vector<std::uint8_t>, kTargetCount> flash;
    std::array<Cpu, 2> cpus;

    Transmitter host_tx;
    HostLine host_line;         // in force on the line
    HostLine host_line_queued;  // for bytes queued from now on
    std::deque<std::pair<Micros, std::uint8_t>> host_rx;
    bool break_on = false;
    std::uint64_t break_epoch = 0;

    Relay relay = Relay::kNone;
    DecoderState decoder = DecoderState::kIdle;
    std::uint64_t decoder_epoch = 0;
    std::array<std::uint8_t, kBlockSize> dblock{};
    std::size_t dfill = 0;
    int dblock_index = 0;
    std::size_t daddr = 0;
    bool dfailed = false;
    Micros decoder_deadline = 0;

    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
    std::uint64_t seq = 0;
    std::uint64_t garble_count = 0;
    std::array<std::array<int, kExchangeCount>, kTargetCount> occurrences{};
    std::array<int, kTargetCount> sections{};
    std::function<void(Target)> on_section_end;
    std::function<void(const LineRecord&)> on_record;
    std::uint64_t drops = 0;
    std::deque<LineRecord> transcript;

    Impl(Config c, Micros start) : cfg(std::move(c)), tm(cfg.timing), now(start) {
        cpus[0].id = Target::kDisplay;
        cpus[1].id = Target::kControl;
        const std::size_t sizes[kTargetCount] = {kCpuFlashSize, kCpuFlashSize, kDecoderFlashSize};
        const std::optional<std::vector<std::uint8_t>>* images[kTargetCount] = {&cfg.display_flash, &cfg.control_flash,
                                                                                &cfg.decoder_flash};
        const std::size_t factory[kTargetCount] = {kFactoryCpuImage, kFactoryCpuImage, kFactoryDecoderImage};
        for (int t = 0; t < kTargetCount; ++t) {
            flash[t].assign(sizes[t], kErasedByte);
            if (images[t]->has_value()) {
                const auto& img = **images[t];
                std::copy_n(img.begin(), std::min(img.size(), sizes[t]), flash[t].begin());
            } else {
                std::uint64_t x = cfg.seed * 3 + static_cast<std::uint64_t>(t);
                for (std::size_t i = 0; i < factory[t]; i += 8) {
                    x = SplitMix(x);
                    for (std::size_t k = 0; k < 8; ++k) flash[t][i + k] = static_cast<std::uint8_t>(x >> (8 * k));
                }
            }
        }
        for (Cpu& c : cpus)
            if (IsBlank(flash[static_cast<int>(c.id)])) c.state = CpuState::kHung;
    }

    Cpu& display() { return cpus[0]; }
    Cpu& control() { return cpus[1]; }
    Cpu& owner() { return relay == Relay::kNone ? cpus[0] : cpus[1]; }

    // ---- Transcript ----
    void Record(const LineRecord& r) {
        if (on_record) on_record(r);
        if (cfg.transcript_limit == 0) return;
        if (transcript.size() >= cfg.transcript_limit) transcript.pop_front();
        transcript.push_back(r);
    }
    void Note(Micros t, Target where, Happening what, std::uint32_t rate = 0) {
        LineRecord r;
        r.time = t;
        r.kind = LineRecord::Kind::kEvent;
        r.cpu = where;
        r.what = what;
        r.rate = rate;
        Record(r);
    }
    void RecordLine(Micros t, LineRecord::Kind kind, bool on, std::uint32_t rate = 0) {
        LineRecord r;
        r.time = t;
        r.kind = kind;
        r.on = on;
        r.rate = rate;
        Record(r);
    }

    // ---- Events ----
    void Schedule(Micros t, TimerKind kind, int cpu = 0, std::uint64_t epoch = 0, std::uint32_t a = 0,
                  std::uint32_t b = 0) {
        timers.push({t, seq++, kind, cpu, epoch, a, b});
    }

    // The source of the next event; at equal times bytes reaching the host go
    // first, then bytes reaching the amplifier, then timers.
    enum class Source { kNone, kDeliverDisplay, kDeliverControl, kArrive, kTimer };
    Source Next(Micros* when) const {
        Source s = Source::kNone;
        Micros best = kNever;
        auto consider = [&](Micros t, Source src) {
            if (t < best) {
                best = t;
                s = src;
            }
        };
        if (!cpus[0].tx.Empty()) consider(cpus[0].tx.Front().end, Source::kDeliverDisplay);
        if (!cpus[1].tx.Empty()) consider(cpus[1].tx.Front().end, Source::kDeliverControl);
        if (!host_tx.Empty()) consider(host_tx.Front().end, Source::kArrive);
        if (!timers.empty()) consider(timers.top().time, Source::kTimer);
        *when = best;
        return s;
    }

    void AdvanceTo(Micros t) {
        for (;;) {
            Micros when;
            const Source s = Next(&when);
            if (s == Source::kNone || when > t) break;
            now = std::max(now, when);
            switch (s) {
                case Source::kDeliverDisplay: Deliver(cpus[0]); break;
                case Source::kDeliverControl: Deliver(cpus[1]); break;
                case Source::kArrive: Arrive(); break;
                case Source::kTimer: {
                    const Timer tmr = timers.top();
                    timers.pop();
                    Fire(tmr);
                    break;
                }
                case Source::kNone: break;
            }
        }
        now = std::max(now, t);
    }

    std::uint8_t Garble(std::uint8_t b) {
        const std::uint64_t x = SplitMix(cfg.seed ^ (++garble_count * 0xD1B54A32D192ED03ull));
        std::uint8_t g = static_cast<std::uint8_t>(x);
        if (g == b) g = static_cast<std::uint8_t>(b ^ (static_cast<std::uint8_t>(x >> 8) | 1));
        return g;
    }

    // A byte from a CPU reaches the host, if that CPU is on the line.
    void Deliver(Cpu& c) {
        const TxByte b = c.tx.Front();
        c.tx.Pop();
        if (&owner() != &c) return;
        const bool garbled = !(host_line.frame_ok && b.rate == host_line.rate);
        const std::uint8_t seen = garbled ? Garble(b.byte) : b.byte;
        if (host_rx.size() >= kHostRxLimit) host_rx.pop_front();
        host_rx.emplace_back(b.end, seen);
        LineRecord r;
        r.time = b.end;
        r.kind = LineRecord::Kind::kToHost;
        r.cpu = c.id;
        r.sent = b.byte;
        r.seen = seen;
        r.garbled = garbled;
        r.rate = b.rate;
        Record(r);
    }

    // A byte from the host reaches the CPU that has the line.
    void Arrive() {
        const TxByte b = host_tx.Front();
        host_tx.Pop();
        if (break_on) {
            Note(b.end, Target::kDisplay, Happening::kLostInBreak);
            return;
        }
        OnByte(owner(), b);
    }

    int NextOccurrence(Target t, Exchange e) { return occurrences[static_cast<int>(t)][static_cast<int>(e)]++; }

    bool HasPositionalFault(Target t, Exchange e, int index) const {
        for (const Fault& f : cfg.faults)
            if (f.kind != FaultKind::kSlow && f.kind != FaultKind::kDrop && f.Matches(t, e, index)) return true;
        return false;
    }

    // Sends a reply from `c`, ready at `ready`, as the faults at this position
    // change it. Returns when its last byte has left (or would have, when a
    // fault keeps it back).
    Micros Reply(Cpu& c, Target pos, Exchange ex, int index, std::vector<std::uint8_t> bytes, Micros ready) {
        const std::size_t nominal = bytes.size();
        Micros gap = 0;
        for (const Fault& f : cfg.faults) {
            if (f.kind == FaultKind::kSlow && f.target == pos) ready += Millis(f.param, kDefaultSlow);
            if (f.kind == FaultKind::kSlow || f.kind == FaultKind::kDrop || f.kind == FaultKind::kEraseFails ||
                !f.Matches(pos, ex, index))
                continue;
            switch (f.kind) {
                case FaultKind::kSilent: bytes.clear(); break;
                case FaultKind::kWrong: MakeWrong(c, ex, f.param, &bytes); break;
                case FaultKind::kLowerCase:
                    for (std::size_t i = 0; i < std::min(bytes.size(), kNameLength); ++i)
                        bytes[i] = static_cast<std::uint8_t>(std::tolower(bytes[i]));
                    break;
                case FaultKind::kShort:
                    if (!bytes.empty()) bytes.pop_back();
                    break;
                case FaultKind::kSplit: gap = Millis(f.param, kDefaultSplitGap); break;
                case FaultKind::kLate: ready += Millis(f.param, kDefaultLate); break;
                default: break;
            }
        }
        if (bytes.empty()) return nominal ? ByteEnd(ready, nominal - 1, c.rate) : ready;
        Micros done = ready;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            done = c.tx.Queue(i == 1 && gap ? done + gap : ready, bytes[i], c.rate);
        return done;
    }

    void MakeWrong(const Cpu& c, Exchange ex, int param, std::vector<std::uint8_t>* bytes) {
        if (bytes->empty()) return;
        auto& v = *bytes;
        const bool given = param >= 0;
        const auto p = static_cast<std::uint8_t>(param);
        switch (ex) {
            case Exchange::kBitRate: v[0] = given ? p : kWrongBitRateAnswer; break;
            case Exchange::kErase: v[0] = given ? p : kWrongEraseAnswer; break;
            case Exchange::kSizeEcho:
                if (given)
                    v[0] = p;
                else if (v.size() == 2)
                    std::swap(v[0], v[1]);
                else
                    v[0] ^= 0xFF;
                break;
            case Exchange::kEcho:
            case Exchange::kChecksum: v[0] = given ? p : static_cast<std::uint8_t>(v[0] ^ 0xFF); break;
            case Exchange::kFinal: v[0] = given ? p : kWrongFinal; break;
            case Exchange::kName: {
                // The other CPU answers.
                const char* other = c.id == Target::kDisplay ? kControlName : kDisplayName;
                for (std::size_t i = 0; i < std::min(v.size(), kNameLength); ++i)
                    v[i] = static_cast<std::uint8_t>(other[i]);
                break;
            }
            case Exchange::kDecoderErase: v[0] = given ? p : kWrongDecoderErased; break;
        }
    }

    void ScheduleDropAfter(Target t, int block, Micros done) {
        for (const Fault& f : cfg.faults)
            if (f.kind == FaultKind::kDrop && f.Matches(t, Exchange::kChecksum, block))
                Schedule(done, TimerKind::kDropLine);
    }

    // ---- A byte reaches a CPU ----
    void OnByte(Cpu& c, const TxByte& b) {
        LineRecord r;
        r.time = b.end;
        r.kind = LineRecord::Kind::kToAmp;
        r.cpu = c.id;
        r.sent = b.byte;
        r.seen = b.byte;
        r.rate = b.rate;

        // The boot ROM measures the rate of a 0x00; the firmware does the same
        // at the rates it knows (but not while it takes decoder blocks, where
        // 0x00 is data).
        const bool adjust = b.frame_ok && b.byte == kAdjustByte;
        if (c.state == CpuState::kBootAdjust) {
            Record(r);
            if (adjust && b.rate <= kBootMaxRate) {
                c.rate = b.rate;
                c.state = CpuState::kBootReady;
                Note(b.end, c.id, Happening::kLockedOn, c.rate);
                Reply(c, c.id, Exchange::kBitRate, NextOccurrence(c.id, Exchange::kBitRate), {kAdjustByte},
                      b.end + tm.boot_reply);
            }
            return;
        }
        const bool taking_decoder = c.id == Target::kControl && decoder != DecoderState::kIdle;
        if (c.state == CpuState::kFirmware && !taking_decoder && adjust && IsFirmwareRate(b.rate)) {
            Record(r);
            c.rate = b.rate;
            c.line.clear();
            Reply(c, c.id, Exchange::kBitRate, NextOccurrence(c.id, Exchange::kBitRate), {kAdjustByte},
                  b.end + tm.firmware_reply);
            return;
        }

        const bool garbled = !b.frame_ok || b.rate != c.rate;
        const std::uint8_t v = garbled ? Garble(b.byte) : b.byte;
        r.seen = v;
        r.garbled = garbled;
        Record(r);

        switch (c.state) {
            case CpuState::kBootReady:
                if (garbled) return;  // a framing error: the boot ROM takes nothing
                if (v == kAdjustByte)
                    Reply(c, c.id, Exchange::kBitRate, NextOccurrence(c.id, Exchange::kBitRate), {kAdjustByte},
                          b.end + tm.boot_reply);
                else if (v == kEraseRequest)
                    StartErase(c, b.end);
                return;
            case CpuState::kBootSize: SizeByte(c, v, b.end); return;
            case CpuState::kBootUpload: UploadByte(c, v, b.end); return;
            case CpuState::kWriteProgram: ProgramByte(c, v, garbled, b.end); return;
            case CpuState::kFirmware:
                if (taking_decoder) {
                    if (decoder == DecoderState::kTakingBlocks) DecoderByte(v, b.end);
                    return;
                }
                CommandByte(c, v, b.end);
                return;
            default: return;  // reset, erasing, hung: nothing listens
        }
    }

    // ---- Boot ROM ----
    void StartErase(Cpu& c, Micros t) {
        c.state = CpuState::kBootErasing;
        c.erase_index = NextOccurrence(c.id, Exchange::kErase);
        bool fail = false;
        for (const Fault& f : cfg.faults)
            if (f.kind == FaultKind::kEraseFails && f.Matches(c.id, Exchange::kErase, c.erase_index)) fail = true;
        Note(t, c.id, Happening::kEraseStart);
        Schedule(t + tm.flash_erase, TimerKind::kEraseDone, static_cast<int>(c.id), c.epoch, fail ? 1 : 0);
    }

    void EraseDone(Cpu& c, Micros t, bool fail) {
        if (fail) {
            Note(t, c.id, Happening::kEraseFailed);
            c.state = CpuState::kBootReady;
            Reply(c, c.id, Exchange::kErase, c.erase_index, {kEraseFailed}, t);
            return;
        }
        auto& f = flash[static_cast<int>(c.id)];
        std::fill(f.begin(), f.end(), kErasedByte);
        Note(t, c.id, Happening::kEraseDone);
        c.state = CpuState::kBootSize;
        c.size_count = 0;
        Reply(c, c.id, Exchange::kErase, c.erase_index, {kErased}, t);
    }

    // The boot ROM echoes each size byte as it comes; a fault at this upload's
    // size echo answers both bytes together after the second.
    void SizeByte(Cpu& c, std::uint8_t v, Micros t) {
        const int upload = occurrences[static_cast<int>(c.id)][static_cast<int>(Exchange::kSizeEcho)];
        if (c.size_count == 0) {
            c.size_hi = v;
            c.size_count = 1;
            c.size_deferred = HasPositionalFault(c.id, Exchange::kSizeEcho, upload);
            if (!c.size_deferred) Reply(c, c.id, Exchange::kSizeEcho, upload, {v}, t + tm.boot_reply);
            return;
        }
        c.size_count = 0;
        NextOccurrence(c.id, Exchange::kSizeEcho);
        Micros done = c.size_deferred ? Reply(c, c.id, Exchange::kSizeEcho, upload, {c.size_hi, v}, t + tm.boot_reply)
                                      : Reply(c, c.id, Exchange::kSizeEcho, upload, {v}, t + tm.boot_reply);
        const std::size_t size = static_cast<std::size_t>(c.size_hi) << 8 | v;
        if (size == 0 || size > kMaxUpload) {
            c.tx.Queue(done, kUploadRefused, c.rate);
            return;
        }
        c.upload_size = size;
        c.ram.clear();
        c.ram.reserve(size);
        c.state = CpuState::kBootUpload;
    }

    void UploadByte(Cpu& c, std::uint8_t v, Micros t) {
        if (c.ram.size() >= c.upload_size) return;  // the program is about to start
        const int offset = static_cast<int>(c.ram.size());
        c.ram.push_back(v);
        const Micros done = Reply(c, c.id, Exchange::kEcho, offset, {v}, t + tm.boot_reply);
        if (c.ram.size() < c.upload_size) return;
        const Micros end = Reply(c, c.id, Exchange::kFinal, NextOccurrence(c.id, Exchange::kFinal), {kUploadDone}, done);
        // The boot ROM jumps to the program once the 0xAA has left.
        Schedule(end, TimerKind::kProgramStart, static_cast<int>(c.id), c.epoch);
    }

    // Runs the uploaded program: one of the two write programs (the high-rate
    // one with any bit-rate value at offset 43), or something that hangs.
    void ProgramStart(Cpu& c, Micros t) {
        const auto& ram = c.ram;
        const bool high = ram.size() == kHighRateWriteProgramSize &&
                          std::equal(ram.begin(), ram.begin() + kBitRateByteOffset, HighRateWriteProgram) &&
                          std::equal(ram.begin() + kBitRateByteOffset + 1, ram.end(),
                                     HighRateWriteProgram + kBitRateByteOffset + 1);
        const bool low = !high && ram.size() == kLowRateWriteProgramSize &&
                         std::equal(ram.begin(), ram.end(), LowRateWriteProgram);
        if (!high && !low) {
            c.state = CpuState::kHung;
            Note(t, c.id, Happening::kUnknownProgram);
            return;
        }
        if (high) c.rate = RateForBitRateRegister(ram[kBitRateByteOffset]);
        c.state = CpuState::kWriteProgram;
        c.fill = 0;
        c.block_index = 0;
        c.addr = 0;
        c.failed = false;
        c.sleeping = false;
        c.watchdog_deadline = t + tm.watchdog;
        Schedule(c.watchdog_deadline, TimerKind::kWatchdog, static_cast<int>(c.id), c.epoch);
        Note(t, c.id, Happening::kProgramStarted, c.rate);
    }

    // ---- Write program ----
    // Every byte taken feeds the watchdog; when the blocks stop, it resets the
    // CPU. The reply to a block goes out before its unit is programmed, so a
    // unit that fails shows in the reply to the next block; from the first
    // failure on nothing is programmed and every reply is inverted.
    void ProgramByte(Cpu& c, std::uint8_t v, bool garbled, Micros t) {
        if (c.sleeping) return;
        if (garbled) {  // a framing error: the byte is dropped, the program has failed
            if (!c.failed) Note(t, c.id, Happening::kProgramFailed);
            c.failed = true;
            return;
        }
        c.watchdog_deadline = t + tm.watchdog;
        c.block[c.fill++] = v;
        if (c.fill < kBlockSize) return;
        c.fill = 0;
        const int index = c.block_index++;
        std::uint8_t reply = NegatedSum(c.block.data());
        if (c.failed) reply = static_cast<std::uint8_t>(~reply);
        const Micros done = Reply(c, c.id, Exchange::kChecksum, index, {reply}, t + tm.block_reply);
        ScheduleDropAfter(c.id, index, done);
        if (c.failed) return;
        if (ProgramBlock(flash[static_cast<int>(c.id)], c.addr, c.block.data(), BlankUnit::kProgrammed)) {
            c.addr += kBlockSize;
        } else {
            c.failed = true;
            Note(t, c.id, Happening::kProgramFailed);
        }
    }

    // A break reaches the write program as a framing error with a 0x00: it
    // lets the watchdog reset the CPU within one count.
    void BreakSeenBy(Cpu& c, Micros t) {
        if (c.state != CpuState::kWriteProgram || c.sleeping) return;
        c.sleeping = true;
        c.watchdog_deadline = t + tm.watchdog_count;
        Schedule(c.watchdog_deadline, TimerKind::kWatchdog, static_cast<int>(c.id), c.epoch);
    }

    // ---- Resets ----
    void ResetCpu(Cpu& c, Micros t, AfterReset after) {
        ++c.epoch;
        c.tx.CutAt(t);
        c.line.clear();
        c.fill = 0;
        c.size_count = 0;
        c.held_by_break = false;
        if (c.id == Target::kControl) {
            if (relay != Relay::kNone) EndRelay(t);
            if (decoder != DecoderState::kIdle) EndDecoder(t);
        } else {
            if (relay != Relay::kNone) EndRelay(t);
            // The DISPLAY CPU holds the CONTROL CPU's reset line: a reset of
            // the DISPLAY CPU restarts the CONTROL CPU too.
            ResetCpu(control(), t, AfterReset::kRunFirmware);
        }
        switch (after) {
            case AfterReset::kHold:
                c.state = CpuState::kReset;
                Note(t, c.id, Happening::kHeldInReset);
                break;
            case AfterReset::kBoot:
                c.state = CpuState::kReset;
                Schedule(t + tm.boot_start, TimerKind::kBootStart, static_cast<int>(c.id), c.epoch);
                break;
            case AfterReset::kRunFirmware: StartFirmware(c, t); break;
        }
    }

    void StartFirmware(Cpu& c, Micros t) {
        if (IsBlank(flash[static_cast<int>(c.id)])) {
            c.state = CpuState::kHung;
            Note(t, c.id, Happening::kNoFirmware);
            return;
        }
        c.state = CpuState::kReset;
        Note(t, c.id, Happening::kFirmwareStarting);
        Schedule(t + tm.firmware_start, TimerKind::kFirmwareReady, static_cast<int>(c.id), c.epoch);
    }

    void EndRelay(Micros t) {
        relay = Relay::kNone;
        display().line.clear();
        Note(t, Target::kDisplay, Happening::kRelayEnd);
    }

    void SectionEnd(Target t, Micros when) {
        ++sections[static_cast<int>(t)];
        Note(when, t, Happening::kSectionEnd);
        if (on_section_end) on_section_end(t);
    }

    // ---- Running firmware ----
    void CommandByte(Cpu& c, std::uint8_t v, Micros t) {
        c.line.push_back(static_cast<char>(v));
        if (v != kLineEnd) {
            if (c.line.size() > kMaxCommandLine) c.line.clear();
            return;
        }
        const std::string line = std::move(c.line);
        c.line.clear();
        const bool cont = line == kWriteCont;
        const bool flash_cmd = line == kWriteFlash;
        if (c.id == Target::kDisplay && (cont || flash_cmd)) {
            const Micros done = Reply(c, c.id, Exchange::kName, NextOccurrence(c.id, Exchange::kName), NameReply(kDisplayName),
                                      t + tm.firmware_reply);
            const Relay to = cont ? Relay::kToControlBoot : Relay::kToControlFirmware;
            Schedule(done, TimerKind::kRelayStart, 0, c.epoch, static_cast<std::uint32_t>(to));
        } else if (c.id == Target::kControl && flash_cmd) {
            const Micros done = Reply(c, c.id, Exchange::kName, NextOccurrence(c.id, Exchange::kName), NameReply(kControlName),
                                      t + tm.firmware_reply);
            decoder = DecoderState::kErasing;
            ++decoder_epoch;
            Schedule(done, TimerKind::kDecoderEraseStart, 1, c.epoch, static_cast<std::uint32_t>(decoder_epoch));
        }
    }

    static std::vector<std::uint8_t> NameReply(const char* name) {
        std::vector<std::uint8_t> v(name, name + kNameLength);
        v.push_back(kNameEnd);
        return v;
    }

    // The CONTROL firmware programs a block into the decoder flash before it
    // answers; from the first failure on nothing is programmed and every reply
    // is inverted.
    void DecoderByte(std::uint8_t v, Micros t) {
        decoder_deadline = t + tm.decoder_idle;
        dblock[dfill++] = v;
        if (dfill < kBlockSize) return;
        dfill = 0;
        const int index = dblock_index++;
        if (!dfailed) {
            if (ProgramBlock(flash[static_cast<int>(Target::kDecoder)], daddr, dblock.data(), BlankUnit::kSkipped)) {
                daddr += kBlockSize;
            } else {
                dfailed = true;
                Note(t, Target::kDecoder, Happening::kProgramFailed);
            }
        }
        std::uint8_t reply = NegatedSum(dblock.data());
        if (dfailed) reply = static_cast<std::uint8_t>(~reply);
        const Micros done =
            Reply(control(), Target::kDecoder, Exchange::kChecksum, index, {reply}, t + tm.decoder_block_program);
        ScheduleDropAfter(Target::kDecoder, index, done);
    }

    void EndDecoder(Micros t) {
        const bool was_taking = decoder == DecoderState::kTakingBlocks;
        decoder = DecoderState::kIdle;
        ++decoder_epoch;
        if (relay == Relay::kToControlFirmware) EndRelay(t);
        if (was_taking) SectionEnd(Target::kDecoder, t);
    }

    // The host's line goes: what it sends stops; what reached it stays for
    // the transport to hand over before it gives up the line.
    void DropLine(Micros t) {
        ++drops;
        host_tx.CutAt(t);
        Note(t, Target::kDisplay, Happening::kLineDropped);
        if (break_on) BreakOff(t);
    }

    void BreakOff(Micros t) {
        break_on = false;
        RecordLine(t, LineRecord::Kind::kBreak, false);
        Cpu& d = display();
        if (d.held_by_break) {
            d.held_by_break = false;
            Schedule(t + tm.boot_start, TimerKind::kBootStart, 0, d.epoch);
        }
    }

    // ---- Timers ----
    void Fire(const Timer& tm_) {
        const Micros t = tm_.time;
        Cpu& c = cpus[tm_.cpu];
        const bool current = tm_.epoch == c.epoch;
        switch (tm_.kind) {
            case TimerKind::kHostLine:
                host_line = {tm_.a, tm_.b != 0};
                RecordLine(t, LineRecord::Kind::kHostRate, host_line.frame_ok, host_line.rate);
                break;
            case TimerKind::kHostBreak:
                if (tm_.a && !break_on) {
                    break_on = true;
                    ++break_epoch;
                    RecordLine(t, LineRecord::Kind::kBreak, true);
                    BreakSeenBy(owner(), t);
                    Schedule(t + this->tm.break_reset, TimerKind::kBreakReset, 0, 0, static_cast<std::uint32_t>(break_epoch));
                } else if (!tm_.a && break_on) {
                    BreakOff(t);
                }
                break;
            case TimerKind::kHostDtr: RecordLine(t, LineRecord::Kind::kDtr, tm_.a != 0); break;
            case TimerKind::kHostRts: RecordLine(t, LineRecord::Kind::kRts, tm_.a != 0); break;
            case TimerKind::kBreakReset:
                if (break_on && tm_.a == static_cast<std::uint32_t>(break_epoch)) {
                    ResetCpu(display(), t, AfterReset::kHold);
                    display().held_by_break = true;
                }
                break;
            case TimerKind::kBootStart:
                if (!current) break;
                c.state = CpuState::kBootAdjust;
                c.rate = 0;
                Note(t, c.id, Happening::kBootRom);
                break;
            case TimerKind::kEraseDone:
                if (current && c.state == CpuState::kBootErasing) EraseDone(c, t, tm_.a != 0);
                break;
            case TimerKind::kProgramStart:
                if (current && c.state == CpuState::kBootUpload) ProgramStart(c, t);
                break;
            case TimerKind::kWatchdog:
                if (!current || c.state != CpuState::kWriteProgram) break;
                if (t < c.watchdog_deadline) {
                    Schedule(c.watchdog_deadline, TimerKind::kWatchdog, tm_.cpu, c.epoch);
                    break;
                }
                Note(t, c.id, Happening::kWatchdogReset);
                ResetCpu(c, t, AfterReset::kRunFirmware);
                SectionEnd(c.id, t);
                break;
            case TimerKind::kFirmwareReady:
                if (!current) break;
                c.state = CpuState::kFirmware;
                c.rate = kFirmwareInitialRate;
                Note(t, c.id, Happening::kFirmwareReady);
                break;
            case TimerKind::kRelayStart:
                if (!current || c.state != CpuState::kFirmware || relay != Relay::kNone) break;
                if (static_cast<Relay>(tm_.a) == Relay::kToControlBoot) ResetCpu(control(), t, AfterReset::kBoot);
                relay = static_cast<Relay>(tm_.a);
                Note(t, Target::kDisplay, Happening::kRelayStart);
                break;
            case TimerKind::kDecoderEraseStart:
                if (!current || tm_.a != static_cast<std::uint32_t>(decoder_epoch)) break;
                Note(t, Target::kDecoder, Happening::kEraseStart);
                Schedule(t + this->tm.decoder_erase, TimerKind::kDecoderEraseDone, 1, c.epoch, tm_.a);
                break;
            case TimerKind::kDecoderEraseDone: {
                if (!current || tm_.a != static_cast<std::uint32_t>(decoder_epoch)) break;
                auto& f = flash[static_cast<int>(Target::kDecoder)];
                std::fill(f.begin(), f.end(), kErasedByte);
                Note(t, Target::kDecoder, Happening::kEraseDone);
                const Micros done = Reply(control(), Target::kDecoder, Exchange::kDecoderErase,
                                          NextOccurrence(Target::kDecoder, Exchange::kDecoderErase),
                                          {kDecoderErased, static_cast<std::uint8_t>(kDecoderSectors >> 8),
                                           static_cast<std::uint8_t>(kDecoderSectors & 0xFF)},
                                          t);
                decoder = DecoderState::kTakingBlocks;
                dfill = 0;
                dblock_index = 0;
                daddr = 0;
                dfailed = false;
                decoder_deadline = done + this->tm.decoder_idle;
                Schedule(decoder_deadline, TimerKind::kDecoderIdle, 1, c.epoch, tm_.a);
                break;
            }
            case TimerKind::kDecoderIdle:
                if (!current || tm_.a != static_cast<std::uint32_t>(decoder_epoch) ||
                    decoder != DecoderState::kTakingBlocks)
                    break;
                if (t < decoder_deadline) {
                    Schedule(decoder_deadline, TimerKind::kDecoderIdle, 1, c.epoch, tm_.a);
                    break;
                }
                EndDecoder(t);
                break;
            case TimerKind::kDropLine: DropLine(t); break;
        }
    }

    // Host line actions wait for the bytes queued before them.
    Micros ActionTime(Micros t) const { return host_tx.TailEnd(t); }
};

// ---- Amplifier ----

Amplifier::Amplifier(Config config, Micros now) : impl_(std::make_unique<Impl>(std::move(config), now)) {}
Amplifier::~Amplifier() = default;

void Amplifier::SetHostLine(Micros t, const platform::LineSettings& s) {
    impl_->AdvanceTo(t);
    const bool frame_ok =
        s.data_bits == 8 && s.parity == platform::Parity::kNone && s.stop_bits == platform::StopBits::kOne;
    impl_->host_line_queued = {s.baud_rate, frame_ok};
    impl_->Schedule(impl_->ActionTime(impl_->now), TimerKind::kHostLine, 0, 0, s.baud_rate, frame_ok ? 1 : 0);
    impl_->AdvanceTo(t);
}

Micros Amplifier::HostSend(Micros t, const std::uint8_t* data, std::size_t n) {
    impl_->AdvanceTo(t);
    Micros end = impl_->now;
    for (std::size_t i = 0; i < n; ++i)
        end = impl_->host_tx.Queue(impl_->now, data[i], impl_->host_line_queued.rate, impl_->host_line_queued.frame_ok);
    return end;
}

std::size_t Amplifier::HostBytesLeavingBy(Micros t, std::size_t n, Micros deadline) const {
    return impl_->host_tx.Preview(std::max(t, impl_->now), impl_->host_line_queued.rate, n, deadline);
}

std::size_t Amplifier::HostBacklog() const { return impl_->host_tx.Size(); }

void Amplifier::SetBreak(Micros t, bool on) {
    impl_->AdvanceTo(t);
    impl_->Schedule(impl_->ActionTime(impl_->now), TimerKind::kHostBreak, 0, 0, on ? 1 : 0);
    impl_->AdvanceTo(t);
}

void Amplifier::SetDtr(Micros t, bool on) {
    impl_->AdvanceTo(t);
    impl_->Schedule(impl_->ActionTime(impl_->now), TimerKind::kHostDtr, 0, 0, on ? 1 : 0);
    impl_->AdvanceTo(t);
}

void Amplifier::SetRts(Micros t, bool on) {
    impl_->AdvanceTo(t);
    impl_->Schedule(impl_->ActionTime(impl_->now), TimerKind::kHostRts, 0, 0, on ? 1 : 0);
    impl_->AdvanceTo(t);
}

void Amplifier::PurgeHostRx(Micros t) {
    impl_->AdvanceTo(t);
    impl_->host_rx.clear();
}

void Amplifier::PurgeHostTx(Micros t) {
    impl_->AdvanceTo(t);
    impl_->host_tx.DropNotStarted(impl_->now);
}

std::size_t Amplifier::TakeHostBytes(std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    auto& rx = impl_->host_rx;
    while (got < n && !rx.empty() && rx.front().first <= impl_->now) {
        buf[got++] = rx.front().second;
        rx.pop_front();
    }
    return got;
}

std::size_t Amplifier::HostBytesWaiting() const { return impl_->host_rx.size(); }
std::uint64_t Amplifier::drop_count() const { return impl_->drops; }

void Amplifier::AdvanceTo(Micros t) { impl_->AdvanceTo(t); }

Micros Amplifier::NextEventTime() const {
    Micros when;
    impl_->Next(&when);
    return when;
}

Micros Amplifier::now() const { return impl_->now; }

void Amplifier::PowerCycle(Micros t) {
    impl_->AdvanceTo(t);
    impl_->ResetCpu(impl_->display(), impl_->now, AfterReset::kRunFirmware);
}

void Amplifier::AddFault(const Fault& f) { impl_->cfg.faults.push_back(f); }

std::span<const std::uint8_t> Amplifier::Flash(Target t) const { return impl_->flash[static_cast<int>(t)]; }

CpuState Amplifier::State(Target cpu) const { return impl_->cpus[cpu == Target::kDisplay ? 0 : 1].state; }

std::uint32_t Amplifier::ChannelRate(Target cpu) const { return impl_->cpus[cpu == Target::kDisplay ? 0 : 1].rate; }

Relay Amplifier::relay() const { return impl_->relay; }
DecoderState Amplifier::decoder_state() const { return impl_->decoder; }
int Amplifier::SectionsEnded(Target t) const { return impl_->sections[static_cast<int>(t)]; }
void Amplifier::OnSectionEnd(std::function<void(Target)> callback) { impl_->on_section_end = std::move(callback); }
void Amplifier::OnRecord(std::function<void(const LineRecord&)> callback) { impl_->on_record = std::move(callback); }
const std::deque<LineRecord>& Amplifier::transcript() const { return impl_->transcript; }

std::vector<std::uint8_t> Amplifier::BytesToAmp() const {
    std::vector<std::uint8_t> v;
    for (const LineRecord& r : impl_->transcript)
        if (r.kind == LineRecord::Kind::kToAmp) v.push_back(r.sent);
    return v;
}

std::vector<std::uint8_t> Amplifier::BytesToHost() const {
    std::vector<std::uint8_t> v;
    for (const LineRecord& r : impl_->transcript)
        if (r.kind == LineRecord::Kind::kToHost) v.push_back(r.seen);
    return v;
}

std::vector<Micros> Amplifier::TimesToHost() const {
    std::vector<Micros> v;
    for (const LineRecord& r : impl_->transcript)
        if (r.kind == LineRecord::Kind::kToHost) v.push_back(r.time);
    return v;
}

std::string Amplifier::TranscriptText() const {
    std::string s;
    for (const LineRecord& r : impl_->transcript) {
        s += Describe(r);
        s += '\n';
    }
    return s;
}

}  // namespace amplifier
