// The DISPLAY or CONTROL CPU while it runs a program from RAM: an H8S core
// (advanced mode, 19.6608 MHz) with its RAM, its flash behind the flash
// controller, the serial channel and the watchdog. The boot ROM builds one
// when it jumps to the uploaded program; the program then answers the line
// itself.
//
// Memory: flash from 0, RAM 0xFFC000 to 0xFFEFFF, registers in 0xFFFFxx
// (module stop 0xFFFF87, serial channel 0xFFFF88 to 0xFFFF8D, flash
// controller 0xFFFFA0 to 0xFFFFA5, watchdog 0xFFFFA8). Reads elsewhere give
// 0xFF and writes are lost. The CPU stops for good at an instruction it does
// not execute or a fetch outside RAM and flash (a program gone astray); the
// watchdog, if the program started it, still resets it.
//
// Time: an instruction takes one state per instruction word, one per byte or
// word it reads or writes (two per long word) and one more for a taken
// branch, jump, call or return. A program that loops without changing
// anything (it polls a flag) is not stepped through: the time jumps to the
// next change of a register it may read. Deterministic: the same inputs at
// the same states give the same run however the time is cut into calls.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "amplifier/chip_clock.h"
#include "amplifier/flash_controller.h"
#include "amplifier/h8s_encodings.h"
#include "amplifier/serial_channel.h"
#include "amplifier/watchdog.h"

namespace amplifier {

class H8sChip {
public:
    static constexpr std::uint32_t kRamStart = 0xFFC000, kRamEnd = 0xFFF000;
    static constexpr std::size_t kRamSize = kRamEnd - kRamStart;
    static constexpr std::uint32_t kLoadAddress = 0xFFE080;  // where the boot ROM puts the program
    static constexpr std::uint32_t kModuleStop = 0xFFFF87;
    static constexpr std::uint8_t kModuleStopSci = 0x40;

    struct Setup {
        std::uint32_t boot_rate = 19200;          // the serial channel as the boot ROM left it
        FlashController::Cells flash;             // how the cells and the controller behave
        States watchdog_count = 131072;           // one watchdog count at phi/131072
    };

    // `ram`: kRamSize bytes from kRamStart, the program at kLoadAddress.
    H8sChip(std::span<std::uint8_t> ram, std::span<std::uint8_t> flash, Setup setup);

    enum class Stop { kLimit, kReset };
    // Runs until the state count reaches `limit` or the watchdog resets the
    // CPU (at reset_state()).
    Stop RunUntil(States limit);
    States states() const { return states_; }
    States reset_state() const { return reset_state_; }

    // The earliest state at which the CPU may next do something that shows
    // outside (send a byte, reset) without a byte arriving first: its next
    // own change when it waits, kNoState if nothing will ever happen, or the
    // current state when it is busy.
    States NextWake() const;
    bool waiting() const { return idle_ || sleeping_ || stopped_; }
    bool stopped() const { return stopped_; }
    // The first instruction of the loop the CPU waits in; 0 when it does not.
    std::uint32_t waiting_in() const { return idle_ ? loop_pc_ : 0; }
    const std::string& stop_reason() const { return stop_reason_; }

    // A frame completes on the receive line now.
    SerialChannel::Received Receive(std::uint8_t byte, bool framing_error);

    SerialChannel& serial() { return sci_; }
    const FlashController& flash() const { return flash_; }
    const Watchdog& watchdog() const { return wdt_; }
    std::uint32_t reg(int n) const { return er_[n]; }
    std::uint32_t pc() const { return pc_; }
    std::uint8_t ram_at(std::uint32_t address) const { return ram_[address - kRamStart]; }
    // States the CPU spent on instructions (the rest it waited).
    States busy_states() const { return busy_states_; }
    // The last instructions the CPU began, oldest first, disassembled: one
    // line each with the address, the bytes and the text.
    std::vector<std::string> RecentInstructions() const;

    // The handlers of the table of encodings (h8s_cpu.cpp).
    struct Instructions;

private:
    // Instructions while nothing else is due (at least one); a stop at one
    // the CPU cannot execute.
    void Execute(States limit);
    // One instruction; false when the CPU cannot execute it.
    bool Step();
    void Remember(std::uint32_t at) { recent_[began_++ % kRecent] = at; }
    void Stall(const std::string& why);
    void UpdateDevices();
    States NextDeviceChange() const;
    void LoopHead(std::uint32_t target);
    void Forget() { loop_pc_ = kNoLoop; }

    std::uint8_t Peek(std::uint32_t a) const;  // without a state or a side effect
    // RAM at once; the rest through the slower paths.
    std::uint8_t Fetch8(std::uint32_t a) {
        a &= 0xFFFFFF;
        return a - kRamStart < kRamSize ? ram_[a - kRamStart] : FetchOutsideRam(a);
    }
    std::uint8_t Read8(std::uint32_t a) {
        a &= 0xFFFFFF;
        ++step_states_;
        return a - kRamStart < kRamSize ? ram_[a - kRamStart] : ReadOutsideRam(a);
    }
    void Write8(std::uint32_t a, std::uint8_t v) {
        a &= 0xFFFFFF;
        ++step_states_;
        if (a - kRamStart >= kRamSize) return WriteOutsideRam(a, v);
        std::uint8_t& cell = ram_[a - kRamStart];
        if (cell != v) ++writes_;  // a write of the same value changes nothing a loop could see
        cell = v;
    }
    std::uint8_t FetchOutsideRam(std::uint32_t a);
    std::uint8_t ReadOutsideRam(std::uint32_t a);
    void WriteOutsideRam(std::uint32_t a, std::uint8_t v);
    std::uint16_t Read16(std::uint32_t a);
    void Write16(std::uint32_t a, std::uint16_t v);
    std::uint32_t Read32(std::uint32_t a);
    void Write32(std::uint32_t a, std::uint32_t v);
    std::uint8_t ReadIo(std::uint32_t a);
    void WriteIo(std::uint32_t a, std::uint8_t v);

    std::uint8_t R8(int n) const;
    void SetR8(int n, std::uint8_t v);
    std::uint16_t R16(int n) const;
    void SetR16(int n, std::uint16_t v);
    void FlagsNZ(std::uint32_t value, int bits);
    std::uint32_t Sub(std::uint32_t a, std::uint32_t b, int bits);
    std::uint32_t Add(std::uint32_t a, std::uint32_t b, int bits);
    bool Condition(int cond) const;

    std::span<std::uint8_t> ram_;
    std::span<std::uint8_t> flash_cells_;
    const h8s::Decoder& decoder_ = h8s::Decoder::Get();
    SerialChannel sci_;
    FlashController flash_;
    Watchdog wdt_;
    std::uint8_t module_stop_;

    std::array<std::uint32_t, 8> er_{};
    std::uint32_t pc_ = kLoadAddress;
    std::uint8_t ccr_;
    States states_ = 0;
    States step_states_ = 0;  // the accesses of the instruction being executed
    States busy_states_ = 0;
    bool sleeping_ = false;
    bool stopped_ = false;
    std::string stop_reason_;
    States reset_state_ = kNoState;
    States next_device_change_ = 0;

    // Loop detection: the last backward jump's target, with the registers,
    // the count of changing writes and the state when it was reached.
    static constexpr std::uint32_t kNoLoop = 0xFFFFFFFF;
    std::uint32_t loop_pc_ = kNoLoop;
    std::array<std::uint32_t, 8> loop_er_{};
    std::uint8_t loop_ccr_ = 0;
    std::uint64_t loop_writes_ = 0;
    States loop_states_ = 0;
    std::uint64_t writes_ = 0;  // writes that changed something
    bool idle_ = false;         // the last round of the loop changed nothing
    States idle_period_ = 0;

    // Where the instructions begun last stand, for a log of what led to a
    // stop (their bytes are read back from memory then).
    static constexpr std::size_t kRecent = 16;
    std::array<std::uint32_t, kRecent> recent_{};
    std::uint64_t began_ = 0;
};

}  // namespace amplifier
