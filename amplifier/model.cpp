#include "amplifier/model.h"

#include <algorithm>

namespace amplifier {

namespace {

// The host's receive queue holds at most this much, like a driver's buffer.
constexpr std::size_t kHostRxLimit = 64 * 1024;
// The firmware made from the seed fills this much of each flash.
constexpr std::size_t kFactoryCpuImage = 64 * 1024;
constexpr std::size_t kFactoryDecoderImage = 1024 * 1024;

bool IsBlank(const std::vector<std::uint8_t>& flash) {
    return std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == kErasedByte; });
}

}  // namespace

Model::Model(Config c, Micros start)
    : cfg(std::move(c)), tm(cfg.timing), now(start), garble(cfg.seed), transcript(cfg.transcript_limit) {
    cpus[0].id = Target::kDisplay;
    cpus[1].id = Target::kControl;
    for (Cpu& cp : cpus) {
        cp.rate = kFirmwareInitialRate;
        // RAM holds what it holds at power-up: made from the seed.
        cp.ram.resize(H8sChip::kRamSize);
        std::uint64_t x = cfg.seed * 5 + static_cast<std::uint64_t>(cp.id);
        for (std::size_t i = 0; i < cp.ram.size(); ++i) {
            if (i % 8 == 0) x = SplitMix(x);
            cp.ram[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
        }
    }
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
    for (Cpu& cp : cpus)
        if (IsBlank(flash[static_cast<int>(cp.id)])) cp.state = CpuState::kHung;
}

// ---- Events ----

void Model::Schedule(Micros t, std::function<void(Micros)> fire) {
    timers_.push_back({t, seq_++, std::move(fire)});
    std::push_heap(timers_.begin(), timers_.end(),
                   [](const Timer& a, const Timer& b) { return a.time != b.time ? a.time > b.time : a.seq > b.seq; });
}

void Model::ScheduleFor(Cpu& c, Micros t, std::function<void(Micros)> fire) {
    Schedule(t, [&c, epoch = c.epoch, fire = std::move(fire)](Micros when) {
        if (c.epoch == epoch) fire(when);
    });
}

void Model::HostLineAction(Micros t, std::function<void(Micros)> action) {
    AdvanceTo(t);
    Schedule(ActionTime(now), std::move(action));
    AdvanceTo(t);
}

Model::Source Model::Next(Micros* when) const {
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
    if (!timers_.empty()) consider(timers_.front().time, Source::kTimer);
    *when = best;
    return s;
}

Micros Model::NextEventTime() const {
    Micros when;
    Next(&when);
    for (const Cpu& c : cpus) when = std::min(when, ProgramWake(c));
    return when;
}

// A CPU that runs a program runs up to each event before the event happens;
// what it sends meanwhile may come before that event.
void Model::AdvanceTo(Micros t) {
    for (;;) {
        Micros when;
        const Source s = Next(&when);
        if (RunPrograms(std::min(when, t))) continue;
        if (s == Source::kNone || when > t) break;
        now = std::max(now, when);
        switch (s) {
            case Source::kDeliverDisplay: Deliver(cpus[0]); break;
            case Source::kDeliverControl: Deliver(cpus[1]); break;
            case Source::kArrive: Arrive(); break;
            case Source::kTimer: {
                std::pop_heap(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                    return a.time != b.time ? a.time > b.time : a.seq > b.seq;
                });
                Timer timer = std::move(timers_.back());
                timers_.pop_back();
                timer.fire(timer.time);
                break;
            }
            case Source::kNone: break;
        }
    }
    now = std::max(now, t);
}

// ---- The line ----

// A byte from a CPU reaches the host, if that CPU is on the line.
void Model::Deliver(Cpu& c) {
    const TxByte b = c.tx.Front();
    c.tx.Pop();
    if (&owner() != &c) return;
    const bool garbled = !(host_line.frame_ok && b.frame_ok && b.rate == host_line.rate);
    const std::uint8_t seen = garbled ? garble(b.byte) : b.byte;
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
    transcript.Record(r);
}

// A byte from the host reaches the CPU that has the line.
void Model::Arrive() {
    const TxByte b = host_tx.Front();
    host_tx.Pop();
    if (break_on) {
        transcript.Note(b.end, Target::kDisplay, Happening::kLostInBreak);
        return;
    }
    OnByte(owner(), b);
}

void Model::OnByte(Cpu& c, const TxByte& b) {
    LineRecord r;
    r.time = b.end;
    r.kind = LineRecord::Kind::kToAmp;
    r.cpu = c.id;
    r.sent = b.byte;
    r.seen = b.byte;
    r.rate = b.rate;

    // The boot ROM measures the rate of a 0x00; the firmware does the same at
    // the rates it knows (but not while it takes decoder blocks, where 0x00 is
    // data).
    if (c.state == CpuState::kBootAdjust || FirmwareAdjusts(c, b)) {
        transcript.Record(r);
        if (c.state == CpuState::kBootAdjust)
            BootRomAdjust(c, b);
        else
            FirmwareAdjust(c, b);
        return;
    }

    const bool garbled = !b.frame_ok || !c.frame_ok || b.rate != c.rate;
    const std::uint8_t v = garbled ? garble(b.byte) : b.byte;
    r.seen = v;
    r.garbled = garbled;
    transcript.Record(r);

    if (c.chip) {
        ProgramByte(c, v, garbled, b.end);
        return;
    }
    switch (c.state) {
        case CpuState::kBootReady:
        case CpuState::kBootSize:
        case CpuState::kBootUpload: BootRomByte(c, v, garbled, b.end); return;
        case CpuState::kFirmware: FirmwareByte(c, v, b.end); return;
        default: return;  // reset, erasing, hung: nothing listens
    }
}

void Model::BreakOn(Micros t) {
    if (break_on) return;
    break_on = true;
    ++break_epoch;
    transcript.RecordLine(t, LineRecord::Kind::kBreak, true);
    ProgramSeesBreak(owner(), t);
    Schedule(t + tm.break_reset, [this, epoch = break_epoch](Micros when) {
        if (!break_on || epoch != break_epoch) return;
        ResetCpu(display(), when, AfterReset::kHold);
        display().held_by_break = true;
    });
}

void Model::BreakOff(Micros t) {
    if (!break_on) return;
    break_on = false;
    transcript.RecordLine(t, LineRecord::Kind::kBreak, false);
    Cpu& d = display();
    if (d.held_by_break) {
        d.held_by_break = false;
        ScheduleFor(d, t + tm.boot_start, [this, &d](Micros when) { BootRomStart(d, when); });
    }
}

// The host's line goes: what it sends stops; what reached it stays for the
// transport to hand over before it gives up the line.
void Model::DropLine(Micros t) {
    ++drops;
    host_tx.CutAt(t);
    transcript.Note(t, Target::kDisplay, Happening::kLineDropped);
    BreakOff(t);
}

// ---- Resets ----

void Model::ResetCpu(Cpu& c, Micros t, AfterReset after) {
    ++c.epoch;
    c.tx.CutAt(t);
    c.line.clear();
    c.chip.reset();
    c.frame_ok = true;
    c.boot = {};
    c.held_by_break = false;
    if (relay != Relay::kNone) EndRelay(t);
    if (c.id == Target::kControl) {
        if (decoder.state != DecoderState::kIdle) EndDecoder(t);
    } else {
        // The DISPLAY CPU holds the CONTROL CPU's reset line: a reset of the
        // DISPLAY CPU restarts the CONTROL CPU too.
        ResetCpu(control(), t, AfterReset::kRunFirmware);
    }
    switch (after) {
        case AfterReset::kHold:
            c.state = CpuState::kReset;
            transcript.Note(t, c.id, Happening::kHeldInReset);
            break;
        case AfterReset::kBoot:
            c.state = CpuState::kReset;
            ScheduleFor(c, t + tm.boot_start, [this, &c](Micros when) { BootRomStart(c, when); });
            break;
        case AfterReset::kRunFirmware: StartFirmware(c, t); break;
    }
}

void Model::StartFirmware(Cpu& c, Micros t) {
    if (IsBlank(flash_of(c.id))) {
        c.state = CpuState::kHung;
        transcript.Note(t, c.id, Happening::kNoFirmware);
        return;
    }
    c.state = CpuState::kReset;
    transcript.Note(t, c.id, Happening::kFirmwareStarting);
    ScheduleFor(c, t + tm.firmware_start, [this, &c](Micros when) { FirmwareReady(c, when); });
}

void Model::SectionEnd(Target t, Micros when) {
    ++sections[static_cast<int>(t)];
    transcript.Note(when, t, Happening::kSectionEnd);
    if (on_section_end) on_section_end(t);
}

}  // namespace amplifier
