// Inside the simulated amplifier (amplifier.h is its interface): the state of
// the two CPUs, the host's side of the line, the decoder flash and the event
// queue that drives them. The behaviour is spread over files by what it
// models:
//
//   model.cpp          the event loop, bytes on the line both ways, resets
//   boot_rom.cpp       a CPU's boot ROM: bit-rate lock, erase, upload
//   program_run.cpp    the program the boot ROM runs, on the CPU (h8s_chip.h)
//   firmware.cpp       the running firmware's commands and the relay
//   decoder_flash.cpp  the CONTROL firmware's work on the decoder flash
//   fault_replies.cpp  every reply as the faults at its position change it
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "amplifier/amplifier.h"
#include "amplifier/h8s_chip.h"
#include "amplifier/line.h"
#include "amplifier/transcript.h"

namespace amplifier {

// An erased flash cell.
constexpr std::uint8_t kErasedByte = 0xFF;
// The rate a firmware's serial channel starts at.
constexpr std::uint32_t kFirmwareInitialRate = 9600;

// The firmware's name reply: "DISP" or "CONT", then one byte.
constexpr std::size_t kNameLength = 4;
const char* CpuName(Target cpu);

// What a CPU does once it is reset.
enum class AfterReset : std::uint8_t { kHold, kBoot, kRunFirmware };

struct Cpu {
    Target id = Target::kDisplay;
    CpuState state = CpuState::kFirmware;
    // Goes up with every reset: timers set before it no longer apply.
    std::uint64_t epoch = 0;
    std::uint32_t rate = 0;  // the serial channel's rate
    bool frame_ok = true;    // and its frame is 8N1
    Transmitter tx;
    bool held_by_break = false;
    // The CPU's RAM, 0xFFC000 to 0xFFEFFF; it keeps its contents over resets.
    std::vector<std::uint8_t> ram;

    struct BootRom {
        int erase_index = 0;
        int size_count = 0;
        bool size_deferred = false;
        std::uint8_t size_hi = 0;
        std::size_t upload_size = 0;
        std::size_t loaded = 0;  // upload bytes stored in RAM so far
        // Its receive path: one receive register, read when the ROM has
        // sent its answer to the byte before.
        Micros free_at = 0;
        bool rdr_full = false;
    } boot;

    // The program from RAM, while it runs.
    std::unique_ptr<H8sChip> chip;
    Micros chip_start = 0;  // its state 0
    int program_sent = 0;      // bytes it sent: the reply to block n is byte n
    int program_received = 0;  // bytes the host sent it
    std::vector<std::uint8_t> program_sums;  // of each block of 32 bytes it took
    bool program_wrong_told = false;          // a wrong reply of this run was told
    int programs_started = 0;

    std::string line;  // firmware: the command line so far
};

// The host's line settings as they reach the amplifier.
struct HostLine {
    std::uint32_t rate = 9600;
    bool frame_ok = true;
};

// The CONTROL firmware's transfer into the decoder flash.
struct DecoderTransfer {
    DecoderState state = DecoderState::kIdle;
    std::uint64_t epoch = 0;  // goes up with every erase and every end
    std::array<std::uint8_t, kBlockSize> block{};
    std::size_t fill = 0;
    int block_index = 0;
    std::size_t addr = 0;
    bool failed = false;
    Micros deadline = 0;  // the section ends when no byte came by then
};

class Model {
public:
    Model(Config c, Micros start);

    // ---- Event loop (model.cpp) ----
    void AdvanceTo(Micros t);
    Micros NextEventTime() const;
    // Runs `fire` at `t`; timers at equal times run in the order they were set.
    void Schedule(Micros t, std::function<void(Micros)> fire);
    // As Schedule, but only while `c` has not been reset since.
    void ScheduleFor(Cpu& c, Micros t, std::function<void(Micros)> fire);
    // Host line actions wait for the bytes queued before them.
    Micros ActionTime(Micros t) const { return host_tx.TailEnd(t); }
    void HostLineAction(Micros t, std::function<void(Micros)> action);

    Cpu& display() { return cpus[0]; }
    Cpu& control() { return cpus[1]; }
    Cpu& cpu(Target t) { return cpus[t == Target::kDisplay ? 0 : 1]; }
    const Cpu& cpu(Target t) const { return cpus[t == Target::kDisplay ? 0 : 1]; }
    // The CPU that has the host's line.
    Cpu& owner() { return relay == Relay::kNone ? cpus[0] : cpus[1]; }
    std::vector<std::uint8_t>& flash_of(Target t) { return flash[static_cast<int>(t)]; }

    void ResetCpu(Cpu& c, Micros t, AfterReset after);
    void StartFirmware(Cpu& c, Micros t);
    void SectionEnd(Target t, Micros when);
    void BreakOn(Micros t);
    void BreakOff(Micros t);
    void DropLine(Micros t);

    // ---- Boot ROM (boot_rom.cpp) ----
    void BootRomStart(Cpu& c, Micros t);
    // A byte while the boot ROM waits to lock on to the host's rate.
    void BootRomAdjust(Cpu& c, const TxByte& b);
    // A byte once it is locked on (garbled: sent at another rate or frame).
    void BootRomByte(Cpu& c, std::uint8_t v, bool garbled, Micros t);
    // The boot ROM takes the byte from its receive register.
    void BootRomTakes(Cpu& c, std::uint8_t v, bool garbled, Micros t);
    void StartErase(Cpu& c, Micros t);
    void EraseDone(Cpu& c, Micros t, bool fail);
    void SizeByte(Cpu& c, std::uint8_t v, Micros t);
    void UploadByte(Cpu& c, std::uint8_t v, Micros t);

    // ---- The program from RAM (program_run.cpp) ----
    void ProgramStart(Cpu& c, Micros t);
    // Runs the CPUs that run programs up to `t`; true when one of them sent
    // a byte or was reset meanwhile.
    bool RunPrograms(Micros t);
    void ProgramByte(Cpu& c, std::uint8_t v, bool garbled, Micros t);
    void ProgramSeesBreak(Cpu& c, Micros t);
    // When a running program may next show on the line; kNever if it will not.
    Micros ProgramWake(const Cpu& c) const;

    // ---- Running firmware and relay (firmware.cpp) ----
    void FirmwareReady(Cpu& c, Micros t);
    // True when `b` is a 0x00 the firmware takes to set its rate.
    bool FirmwareAdjusts(const Cpu& c, const TxByte& b) const;
    void FirmwareAdjust(Cpu& c, const TxByte& b);
    void FirmwareByte(Cpu& c, std::uint8_t v, Micros t);
    void CommandByte(Cpu& c, std::uint8_t v, Micros t);
    void StartRelay(Relay to, Micros t);
    void EndRelay(Micros t);

    // ---- Decoder flash (decoder_flash.cpp) ----
    void StartDecoderErase(Micros t);
    void DecoderErased(Micros t);
    void ScheduleDecoderIdle(Micros t);
    void DecoderByte(std::uint8_t v, Micros t);
    void EndDecoder(Micros t);

    // ---- Replies and the faults that change them (fault_replies.cpp) ----
    int NextOccurrence(Target t, Exchange e);
    int Occurrences(Target t, Exchange e) const;
    bool HasPositionalFault(Target t, Exchange e, int index) const;
    bool HasFault(FaultKind kind, Target t, int index) const;
    // Sends a reply from `c`, ready at `ready`, as the faults at this position
    // change it. Returns when its last byte has left (or would have, when a
    // fault keeps it back).
    Micros Reply(Cpu& c, Target pos, Exchange ex, int index, std::vector<std::uint8_t> bytes, Micros ready);
    void ScheduleDropAfter(Target t, int block, Micros done);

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
    DecoderTransfer decoder;

    Garbler garble;
    std::array<std::array<int, kExchangeCount>, kTargetCount> occurrences{};
    std::array<int, kTargetCount> sections{};
    std::function<void(Target)> on_section_end;
    std::function<void(const ProgramEvent&)> on_program_event;
    void TellProgramEvent(const Cpu& c, Micros t, std::string what);
    std::uint64_t drops = 0;
    Transcript transcript;

private:
    struct Timer {
        Micros time;
        std::uint64_t seq;
        std::function<void(Micros)> fire;
    };
    // At equal times bytes reaching the host go first, then bytes reaching
    // the amplifier, then timers.
    enum class Source { kNone, kDeliverDisplay, kDeliverControl, kArrive, kTimer };
    Source Next(Micros* when) const;
    void Deliver(Cpu& c);
    void Arrive();
    void OnByte(Cpu& c, const TxByte& b);

    std::vector<Timer> timers_;  // a heap, earliest first
    std::uint64_t seq_ = 0;
};

}  // namespace amplifier
