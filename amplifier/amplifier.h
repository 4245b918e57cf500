// The simulated amplifier: the far end of the tool's serial line.
//
// A discrete-event model of the DISPLAY CPU (on the line), the CONTROL CPU
// (reached through the DISPLAY firmware's relay) and the 8 MiB decoder flash
// (reached through both firmwares). It is driven by time-stamped line events
// from the host (bytes at the host's bit rate, break, DTR, RTS, rate changes)
// and produces time-stamped bytes at its own channel rates. Internal timers
// (erase, watchdog, firmware start-up) run lazily whenever the model is
// advanced to a time. Deterministic for a given seed; not thread-safe.
//
// Times are microseconds on the program clock (platform::clock()). Inputs must
// come in non-decreasing time order; an earlier time is taken as the model's
// current time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <vector>

#include "amplifier/faults.h"
#include "amplifier/line.h"
#include "amplifier/serial_channel.h"
#include "amplifier/transcript.h"
#include "platform/clock.h"
#include "platform/serial/serial_device.h"

namespace amplifier {

constexpr std::size_t kCpuFlashSize = 256 * 1024;
constexpr std::size_t kDecoderFlashSize = 8 * 1024 * 1024;
constexpr std::size_t kBlockSize = 32;
constexpr Micros kNever = std::numeric_limits<Micros>::max();

// Every time the model spends, in microseconds. Tests read these to compute
// expected times; the defaults suit the tool's pauses (8 s and 5 s).
struct Timing {
    Micros break_reset = 100'000;           // a break this long resets the DISPLAY CPU into boot mode
    Micros boot_start = 10'000;             // from the end of the reset to a listening boot ROM
    Micros boot_reply = 4;                  // boot ROM: from a byte's stop bit to its answer or echo; it reads
                                            // the next byte once that has left
    Micros flash_erase = 1'000'000;         // erase of a CPU's 256 KiB flash
    Micros watchdog = 1'706'667;            // the CPU's watchdog: 256 counts at 19.6608 MHz / 131072 (the
                                            // write program's setting; the other clocks scale with it)
    Micros firmware_start = 2'500'000;      // from a reset to a firmware that answers
    Micros firmware_reply = 1'000;          // firmware: from the last byte of a command to the reply
    Micros decoder_erase = 8'000'000;       // erase of the 8 MiB decoder flash
    Micros decoder_block_program = 300;     // CONTROL firmware: a block into the decoder flash
    Micros decoder_idle = 2'000'000;        // CONTROL firmware: the decoder section ends this long after its last byte
};

struct Config {
    std::uint64_t seed = 1;  // the garbage of bytes sent at the wrong rate
    Timing timing;
    std::vector<Fault> faults;
    // Flash contents at power-up, placed from address 0 (the rest erased). nullopt
    // gives a firmware image made from the seed; an empty vector a blank flash,
    // which leaves that CPU without firmware.
    std::optional<std::vector<std::uint8_t>> display_flash;
    std::optional<std::vector<std::uint8_t>> control_flash;
    std::optional<std::vector<std::uint8_t>> decoder_flash;
    // Records kept in the transcript; the oldest go first. 0 keeps none.
    std::size_t transcript_limit = 1 << 20;
};

// What a CPU is doing.
enum class CpuState : std::uint8_t {
    kReset,         // held in reset (break, or its boot ROM/firmware about to start)
    kBootAdjust,    // boot ROM: waits for 0x00 bytes to lock on to the host's rate
    kBootReady,     // boot ROM: adjusted; waits for 0x55
    kBootErasing,   // boot ROM: erasing the flash
    kBootSize,      // boot ROM: waits for the two size bytes of the write program
    kBootUpload,    // boot ROM: takes the write program, echoing every byte
    kWriteProgram,  // runs the program the boot ROM took (the write program): it answers the line itself
    kHung,          // runs nothing: a blank flash, the program stopped the CPU, or the boot ROM lost a
                    // byte (see the transcript); until a reset
    kFirmware,      // the running firmware
};

// The DISPLAY firmware's relay of the line.
enum class Relay : std::uint8_t {
    kNone,              // the DISPLAY CPU answers the line itself
    kToControlBoot,     // after "WriteCont\n": the CONTROL CPU, held in boot mode
    kToControlFirmware, // after "WriteFlash\n": the CONTROL firmware
};

// The CONTROL firmware's work on the decoder flash.
enum class DecoderState : std::uint8_t { kIdle, kErasing, kTakingBlocks };

// What the program on a CPU did, with the instructions that led to it.
struct ProgramEvent {
    Micros time = 0;
    Target cpu = Target::kDisplay;
    std::string what;                       // one line
    std::vector<std::string> instructions;  // the last ones it began, oldest first, disassembled
};
// "   1.234567 display program stopped: ..." and the instructions below it, one a line.
std::string Describe(const ProgramEvent& e);

class Amplifier {
public:
    explicit Amplifier(Config config = {}, Micros now = 0);
    ~Amplifier();
    Amplifier(const Amplifier&) = delete;
    Amplifier& operator=(const Amplifier&) = delete;

    // ---- The host's side of the line ----
    // Line actions take effect once the bytes already queued have left the
    // host, in order, as a driver that drains before it changes the line.
    void SetHostLine(Micros t, const platform::LineSettings& s);
    // Queues bytes at the host's rate; they leave back to back. Returns when
    // the last of them has left the host (the end of its stop bit).
    Micros HostSend(Micros t, const std::uint8_t* data, std::size_t n);
    // How many of `n` bytes queued at `t` would have left the host by `deadline`.
    std::size_t HostBytesLeavingBy(Micros t, std::size_t n, Micros deadline) const;
    // Bytes queued by the host that have not yet left it.
    std::size_t HostBacklog() const;
    void SetBreak(Micros t, bool on);
    void SetDtr(Micros t, bool on);
    void SetRts(Micros t, bool on);
    void PurgeHostRx(Micros t);  // received bytes not yet taken
    void PurgeHostTx(Micros t);  // queued bytes that have not started
    // Bytes that have reached the host by the current time, as the host's
    // receiver took them (garbled when sent at another rate).
    std::size_t TakeHostBytes(std::uint8_t* buf, std::size_t n);
    // Counts line drops (fault kDrop); a transport that sees it grow hands over
    // the bytes already received and then loses its line.
    std::uint64_t drop_count() const;

    // ---- Simulation ----
    void AdvanceTo(Micros t);
    // The time of the next thing that will happen without further input; kNever if none.
    Micros NextEventTime() const;
    Micros now() const;

    // ---- Inspection ----
    std::span<const std::uint8_t> Flash(Target t) const;
    CpuState State(Target cpu) const;          // kDisplay or kControl
    std::uint32_t ChannelRate(Target cpu) const;  // 0 while the boot ROM waits to lock on
    // The time the program the CPU runs from RAM has spent executing
    // instructions (the rest of its time it waited); 0 when none runs.
    Micros ProgramBusyTime(Target cpu) const;
    Relay relay() const;
    DecoderState decoder_state() const;
    // How often the target's section ended (the CPU restarted after its write
    // program, or the decoder blocks stopped).
    int SectionsEnded(Target t) const;
    // Called when a section ends, after the target's flash holds it.
    void OnSectionEnd(std::function<void(Target)> callback);
    // Called with every record of the transcript as it is made, whatever the
    // transcript keeps (ampflash-sim --log).
    void OnRecord(std::function<void(const LineRecord&)> callback);
    // Called when the program a CPU runs from RAM stops, sends a reply that
    // does not bring its block's sum to 0 (the first in a run of the
    // program), or is reset by its watchdog, with the instructions it ran
    // last (ampflash-sim --log).
    void OnProgramEvent(std::function<void(const ProgramEvent&)> callback);

    const std::deque<LineRecord>& transcript() const;
    // Bytes of the transcript, in order: as the host sent them, and as the
    // host received them, with their times.
    std::vector<std::uint8_t> BytesToAmp() const;
    std::vector<std::uint8_t> BytesToHost() const;
    std::vector<Micros> TimesToHost() const;

private:
    std::unique_ptr<class Model> model_;
};

}  // namespace amplifier
