#include "cli/ports/probe_exchange.h"

#include <iterator>
#include <utility>

#include "cli/base/cli.h"

namespace cli {
namespace {

// Per rate: a 0x00 and a wait for the answer, up to this many times; once
// one is answered, this many more to measure the round trip.
constexpr int kTriesPerRate = 3;
constexpr int kMoreWhenAnswered = 2;
// Fewer bytes in all than one data block: should a write program still be
// running in the amplifier (a write stopped short), it cannot take them for
// a block to program.
constexpr int kBlockSize = 32;
static_assert(static_cast<int>(std::size(kRates)) * kTriesPerRate + kMoreWhenAnswered < kBlockSize);
// The wait for one answer: the write's own for a one-byte read (5 ms a byte
// plus 200 ms).
constexpr platform::Micros kAnswerWait = 205'000;
// What arrives in this long after the port opens is old and dropped, as the
// write's own opening does.
constexpr platform::Micros kSettle = 250'000;

// Sets the line and reads the settings back: a port that takes the call but
// not the setting refuses it too.
bool SetAndConfirm(platform::SerialDevice& line, const platform::LineSettings& settings) {
    platform::LineSettings back;
    return line.SetLine(settings) && line.GetLine(&back) && back == settings;
}

// Opens the port with `observer` watching it; on failure, says why in `result`.
std::unique_ptr<platform::SerialDevice> OpenObserved(const ProbeRequest& request, ProbeResult* result) {
    if (request.observer) platform::SetThreadLineObserver(request.observer);
    std::uint32_t error = 0;
    std::unique_ptr<platform::SerialDevice> line = platform::OpenSerialDevice(request.port, &error);
    if (line) line = platform::ObserveLine(std::move(line), request.device);
    platform::SetThreadLineObserver(nullptr);
    if (!line) {
        result->outcome = ProbeResult::Outcome::kNotOpened;
        result->failure = platform::TakePortFailure();
        result->open_error = error;
    }
    return line;
}

// Reads and counts what arrives within the settling time.
int DropStrayBytes(platform::SerialDevice& line) {
    std::uint8_t scratch[64];
    int stray = 0;
    for (const platform::Micros until = platform::clock().Now() + kSettle;;) {
        const int n = line.ReadSome(scratch, sizeof scratch, until);
        if (n <= 0) break;
        stray += n;
    }
    return stray;
}

// Sends 0x00 bytes at the line's current rate, waiting for each answer;
// false when the line was lost.
bool ProbeAtRate(platform::SerialDevice& line, ProbeRate* r) {
    platform::Clock& clock = platform::clock();
    int tries = kTriesPerRate;
    for (int i = 0; i < tries; ++i) {
        const platform::Micros start = clock.Now();
        if (line.WriteSome(&kProbeByte, 1, start + kAnswerWait) != 1) return false;
        ++r->sent;
        // Wait for the answer; another byte is noted and the wait goes on.
        for (const platform::Micros until = start + kAnswerWait;;) {
            std::uint8_t b = 0;
            const int n = line.ReadSome(&b, 1, until);
            if (n < 0) return false;
            if (n == 0) break;
            if (b == kProbeByte) {
                if (r->round_trips.empty()) tries = i + 1 + kMoreWhenAnswered;
                r->round_trips.push_back(clock.Now() - start);
                break;
            }
            r->others.push_back(b);
        }
    }
    return true;
}

}  // namespace

platform::Micros ProbeRate::MeanRoundTrip() const {
    platform::Micros sum = 0;
    for (platform::Micros t : round_trips) sum += t;
    return round_trips.empty() ? 0 : sum / static_cast<platform::Micros>(round_trips.size());
}

ProbeResult RunProbe(const ProbeRequest& request, ProbeListener* listener) {
    ProbeListener quiet;
    if (!listener) listener = &quiet;
    ProbeResult result;
    std::unique_ptr<platform::SerialDevice> line = OpenObserved(request, &result);
    if (!line) return result;

    platform::LineSettings settings;
    settings.baud_rate = static_cast<std::uint32_t>(request.rate ? request.rate : kRates[0]);
    if (!SetAndConfirm(*line, settings)) {
        result.outcome = ProbeResult::Outcome::kSettingsRefused;
        result.refused_settings = settings;
        return result;
    }
    line->SetDtr(true);
    line->SetRts(true);
    line->Purge(true, true);
    listener->LineReady();
    result.stray = DropStrayBytes(*line);

    result.outcome = ProbeResult::Outcome::kNoAnswer;
    for (int rate : kRates) {
        if (request.rate && rate != request.rate) continue;
        ProbeRate r;
        r.rate = rate;
        settings.baud_rate = static_cast<std::uint32_t>(rate);
        if (!SetAndConfirm(*line, settings)) {
            r.refused = true;
            listener->RateDone(r);
            result.rates.push_back(r);
            continue;
        }
        line->Purge(true, false);
        const bool lost = !ProbeAtRate(*line, &r);
        result.sent += r.sent;
        listener->RateDone(r);
        result.rates.push_back(r);
        if (lost) result.outcome = ProbeResult::Outcome::kLost;
        if (r.Answered()) result.outcome = ProbeResult::Outcome::kAnswered;
        if (r.Answered() || lost) break;
    }
    return result;
}

}  // namespace cli
