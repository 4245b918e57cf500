// The program the boot ROM runs from RAM after the upload, executed by the
// CPU (h8s_chip.h). Its serial channel answers the line: what it sends goes
// out at the channel's rate, through the faults at the checksum position
// (the n-th byte the program sends is the reply to block n); what the host
// sends reaches its one receive register. Its watchdog resets the CPU into
// the firmware when the program lets it run out.
#include <cstdio>

#include "amplifier/model.h"

namespace amplifier {

namespace {

// Whether `reply`, the program's `index`-th byte, fails to bring the sum of
// block `index` as the program took it to 0; a block not yet complete is not
// judged.
bool WrongReply(const Cpu& c, int index, std::uint8_t reply) {
    const auto block = static_cast<std::size_t>(index);
    if (static_cast<std::size_t>(c.program_received) < (block + 1) * kBlockSize) return false;
    return static_cast<std::uint8_t>(reply + c.program_sums[block]) != 0;
}

// The watchdog's overflow at the program's setting takes 256 counts.
constexpr States kWatchdogCounts = 256;
// A break reaches the channel as a frame of zeros without its stop bit.
constexpr std::uint8_t kBreakFrame = 0x00;

}  // namespace

void Model::ProgramStart(Cpu& c, Micros t) {
    H8sChip::Setup setup;
    setup.boot_rate = c.rate;
    setup.watchdog_count = StatesOf(tm.watchdog) / kWatchdogCounts;
    const int program = c.programs_started++;
    setup.flash.fwe = !HasFault(FaultKind::kFweLow, c.id, program);
    for (const Fault& f : cfg.faults) {
        if (f.kind != FaultKind::kWeakUnit || f.target != c.id) continue;
        if (f.index == kEvery)
            setup.flash.every_unit_needs = f.param;
        else
            setup.flash.pulses_needed[static_cast<std::uint32_t>(f.index) * kBlockSize] = f.param;
    }
    c.chip = std::make_unique<H8sChip>(std::span<std::uint8_t>(c.ram), std::span<std::uint8_t>(flash_of(c.id)),
                                       std::move(setup));
    c.chip_start = t;
    c.program_sent = 0;
    c.program_received = 0;
    c.program_sums.clear();
    c.program_wrong_told = false;
    c.state = CpuState::kWriteProgram;
    transcript.Note(t, c.id, Happening::kProgramStarted, c.rate);
}

void Model::TellProgramEvent(const Cpu& c, Micros t, std::string what) {
    if (!on_program_event || !c.chip) return;
    on_program_event({t, c.id, std::move(what), c.chip->RecentInstructions()});
}

bool Model::RunPrograms(Micros t) {
    bool changed = false;
    for (Cpu& c : cpus) {
        if (!c.chip || t <= c.chip_start) continue;
        H8sChip& chip = *c.chip;
        const H8sChip::Stop stop = chip.RunUntil(StatesOf(t - c.chip_start));
        for (const SerialChannel::Sent& s : chip.serial().sent()) {
            c.rate = s.rate;
            c.frame_ok = s.frame_ok;
            const int index = c.program_sent++;
            if (WrongReply(c, index, s.byte) && !c.program_wrong_told) {
                c.program_wrong_told = true;
                char what[96];
                std::snprintf(what, sizeof what, "program replied 0x%02X to block %d, whose sum asks for 0x%02X",
                              s.byte, index, static_cast<std::uint8_t>(-c.program_sums[static_cast<std::size_t>(index)]));
                TellProgramEvent(c, c.chip_start + MicrosOf(s.start), what);
            }
            const Micros done = Reply(c, c.id, Exchange::kChecksum, index, {s.byte}, c.chip_start + MicrosOf(s.start));
            ScheduleDropAfter(c.id, index, done);
            changed = true;
        }
        chip.serial().sent().clear();
        c.rate = chip.serial().rate();
        c.frame_ok = chip.serial().frame_ok();
        if (chip.stopped() && c.state == CpuState::kWriteProgram) {
            c.state = CpuState::kHung;
            transcript.Note(c.chip_start + MicrosOf(chip.states()), c.id, Happening::kCpuStopped);
            TellProgramEvent(c, c.chip_start + MicrosOf(chip.states()), "program stopped: " + chip.stop_reason());
        }
        if (stop == H8sChip::Stop::kReset) {
            const Micros at = c.chip_start + MicrosOf(chip.reset_state());
            transcript.Note(at, c.id, Happening::kWatchdogReset);
            TellProgramEvent(c, at, "program reset by its watchdog");
            ResetCpu(c, at, AfterReset::kRunFirmware);
            SectionEnd(c.id, at);
            changed = true;
        }
    }
    return changed;
}

Micros Model::ProgramWake(const Cpu& c) const {
    if (!c.chip) return kNever;
    const States wake = c.chip->NextWake();
    if (wake == kNoState) return kNever;
    // A busy CPU is looked at again within one byte time: what it sends
    // meanwhile cannot have reached the host before that.
    if (!c.chip->waiting() && wake == c.chip->states())
        return c.chip_start + MicrosOf(wake) + ByteTime(c.rate ? c.rate : 1);
    return c.chip_start + MicrosOf(wake);
}

// A byte sent at another rate or frame is a framing error for the channel,
// with the garbage the receiver took in RDR.
void Model::ProgramByte(Cpu& c, std::uint8_t v, bool garbled, Micros t) {
    if (!garbled && HasFault(FaultKind::kFraming, c.id, c.program_received)) {
        garbled = true;
        transcript.Note(t, c.id, Happening::kFramingError);
    }
    const std::size_t block = static_cast<std::size_t>(c.program_received) / kBlockSize;
    if (block == c.program_sums.size()) c.program_sums.push_back(0);
    c.program_sums[block] = static_cast<std::uint8_t>(c.program_sums[block] + v);
    ++c.program_received;
    if (c.chip->Receive(v, garbled) == SerialChannel::Received::kOverrun)
        transcript.Note(t, c.id, Happening::kOverrun);
}

// The break is a frame of zeros that lacks its stop bit: the channel sees it
// one frame time after the line went low.
void Model::ProgramSeesBreak(Cpu& c, Micros t) {
    if (!c.chip) return;
    ScheduleFor(c, t + ByteTime(c.rate), [this, &c, epoch = break_epoch](Micros) {
        if (break_on && epoch == break_epoch && c.chip) c.chip->Receive(kBreakFrame, true);
    });
}

}  // namespace amplifier
