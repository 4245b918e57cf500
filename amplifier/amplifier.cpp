/*
 * Forwards every call to a Model owned through a unique_ptr, so the header hides the model's
 * types. Host-side calls first advance the model to the given time; SetBreak, SetDtr and SetRts
 * instead go through HostLineAction. Line settings exist twice: `host_line_queued` is what new
 * bytes are sent with, and `host_line` is what the line carries once the queued action runs.
 * Inspection calls only read the model and never advance it, so a caller wanting bytes up to a
 * time calls AdvanceTo before TakeHostBytes.
 */
#include "amplifier/amplifier.h"

#include <cstdio>

#include "amplifier/model.h"

namespace amplifier {

Amplifier::Amplifier(Config config, Micros now) : model_(std::make_unique<Model>(std::move(config), now)) {}
Amplifier::~Amplifier() = default;

// ---- The host's side of the line ----

void Amplifier::SetHostLine(Micros t, const platform::LineSettings& s) {
    // Only 8 data bits, no parity and one stop bit count as a good frame; any other framing is
    // still applied and recorded, with frame_ok false.
    const bool frame_ok =
        s.data_bits == 8 && s.parity == platform::Parity::kNone && s.stop_bits == platform::StopBits::kOne;
    Model& m = *model_;
    m.AdvanceTo(t);
    // Set at once, so a HostSend right after this call already queues at the new rate, and
    // HostBytesLeavingBy previews with it, before the line action itself has run.
    m.host_line_queued = {s.baud_rate, frame_ok};
    // The lambda holds its own copy of the settings, so a later SetHostLine that changes
    // `host_line_queued` does not alter this pending change.
    m.HostLineAction(t, [&m, line = m.host_line_queued](Micros when) {
        m.host_line = line;
        m.transcript.RecordLine(when, LineRecord::Kind::kHostRate, line.frame_ok, line.rate);
    });
}

Micros Amplifier::HostSend(Micros t, const std::uint8_t* data, std::size_t n) {
    Model& m = *model_;
    m.AdvanceTo(t);
    // With n of 0 the result is the current time.
    Micros end = m.now;
    for (std::size_t i = 0; i < n; ++i)
        end = m.host_tx.Queue(m.now, data[i], m.host_line_queued.rate, m.host_line_queued.frame_ok);
    return end;
}

std::size_t Amplifier::HostBytesLeavingBy(Micros t, std::size_t n, Micros deadline) const {
    // Taking the later of t and now treats an earlier t as the current time; being const, this
    // previews without advancing the model.
    return model_->host_tx.Preview(std::max(t, model_->now), model_->host_line_queued.rate, n, deadline);
}

std::size_t Amplifier::HostBacklog() const { return model_->host_tx.Size(); }

void Amplifier::SetBreak(Micros t, bool on) {
    Model& m = *model_;
    m.HostLineAction(t, [&m, on](Micros when) {
        if (on)
            m.BreakOn(when);
        else
            m.BreakOff(when);
    });
}

void Amplifier::SetDtr(Micros t, bool on) {
    Model& m = *model_;
    // DTR and RTS only leave a record in the transcript; nothing else in the model reacts to them
    // here.
    m.HostLineAction(t, [&m, on](Micros when) { m.transcript.RecordLine(when, LineRecord::Kind::kDtr, on); });
}

void Amplifier::SetRts(Micros t, bool on) {
    Model& m = *model_;
    m.HostLineAction(t, [&m, on](Micros when) { m.transcript.RecordLine(when, LineRecord::Kind::kRts, on); });
}

void Amplifier::PurgeHostRx(Micros t) {
    // Advancing first moves every byte due by t into host_rx, so the purge also covers them; later
    // arrivals still come in.
    model_->AdvanceTo(t);
    model_->host_rx.clear();
}

void Amplifier::PurgeHostTx(Micros t) {
    model_->AdvanceTo(t);
    // Only bytes whose sending has not begun by now are dropped; a byte already on the wire still
    // arrives.
    model_->host_tx.DropNotStarted(model_->now);
}

std::size_t Amplifier::TakeHostBytes(std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    auto& rx = model_->host_rx;
    // Entries are (arrival time, byte) in order; taking stops at the first byte still in the
    // future, so nothing is handed over early or out of order.
    while (got < n && !rx.empty() && rx.front().first <= model_->now) {
        buf[got++] = rx.front().second;
        rx.pop_front();
    }
    return got;
}

std::uint64_t Amplifier::drop_count() const { return model_->drops; }

// ---- Simulation ----

void Amplifier::AdvanceTo(Micros t) { model_->AdvanceTo(t); }
Micros Amplifier::NextEventTime() const { return model_->NextEventTime(); }
Micros Amplifier::now() const { return model_->now; }


// ---- Inspection ----

std::span<const std::uint8_t> Amplifier::Flash(Target t) const { return model_->flash[static_cast<int>(t)]; }
CpuState Amplifier::State(Target cpu) const { return model_->cpu(cpu).state; }
std::uint32_t Amplifier::ChannelRate(Target cpu) const { return model_->cpu(cpu).rate; }
Micros Amplifier::ProgramBusyTime(Target cpu) const {
    const Cpu& c = model_->cpu(cpu);
    // The chip's busy clock states are rounded up to whole microseconds; no chip gives 0.
    return c.chip ? MicrosOf(c.chip->busy_states()) : 0;
}
Relay Amplifier::relay() const { return model_->relay; }
DecoderState Amplifier::decoder_state() const { return model_->decoder.state; }
int Amplifier::SectionsEnded(Target t) const { return model_->sections[static_cast<int>(t)]; }
void Amplifier::OnSectionEnd(std::function<void(Target)> callback) { model_->on_section_end = std::move(callback); }
void Amplifier::OnProgramEvent(std::function<void(const ProgramEvent&)> callback) {
    model_->on_program_event = std::move(callback);
}
void Amplifier::OnRecord(std::function<void(const LineRecord&)> callback) {
    model_->transcript.OnRecord(std::move(callback));
}
const std::deque<LineRecord>& Amplifier::transcript() const { return model_->transcript.records(); }
std::vector<std::uint8_t> Amplifier::BytesToAmp() const { return model_->transcript.BytesToAmp(); }
std::vector<std::uint8_t> Amplifier::BytesToHost() const { return model_->transcript.BytesToHost(); }
std::vector<Micros> Amplifier::TimesToHost() const { return model_->transcript.TimesToHost(); }

std::string Describe(const ProgramEvent& e) {
    char head[96];
    // The time is split into seconds and microseconds: 1234567 µs prints as "   1.234567".
    std::snprintf(head, sizeof head, "%4lld.%06lld %-7s ", static_cast<long long>(e.time / 1'000'000),
                  static_cast<long long>(e.time % 1'000'000), updatefile::TargetOption(e.cpu));
    std::string s = head + e.what;
    if (!e.instructions.empty()) s += "; the last instructions:";
    // The head is 4+1+6+1+7+1 = 20 characters wide, so these 20 spaces put each instruction under
    // the event text.
    for (const std::string& line : e.instructions) s += "\n                    " + line;
    return s;
}

}  // namespace amplifier
