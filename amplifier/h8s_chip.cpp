// The chip around the H8S core (h8s_cpu.cpp): memory map, registers, time.
#include "amplifier/h8s_chip.h"

#include <algorithm>
#include <cstdio>

namespace amplifier {

namespace {

constexpr std::uint8_t kUnmapped = 0xFF;
constexpr std::uint32_t kIoStart = 0xFFFF00;
constexpr std::uint32_t kAddressMask = 0xFFFFFF;
constexpr std::uint8_t kInterruptMask = 0x80;  // CCR I: set at reset
// As the boot ROM leaves module stop: the serial channel running.
constexpr std::uint8_t kModuleStopAtStart = 0x3F;

}  // namespace

H8sChip::H8sChip(std::span<std::uint8_t> ram, std::span<std::uint8_t> flash, Setup setup)
    : ram_(ram),
      flash_cells_(flash),
      sci_(setup.boot_rate),
      flash_(flash, std::move(setup.flash)),
      wdt_(setup.watchdog_count),
      module_stop_(kModuleStopAtStart),
      ccr_(kInterruptMask) {}

void H8sChip::Stall(const std::string& why) {
    if (stopped_) return;
    stopped_ = true;
    char at[16];
    std::snprintf(at, sizeof at, "0x%06X: ", static_cast<unsigned>(pc_));
    stop_reason_ = at + why;
}

// ---- Time ----

States H8sChip::NextDeviceChange() const {
    States next = std::min({sci_.NextChange(states_), flash_.NextChange(states_), wdt_.NextChange(states_)});
    return std::min(next, wdt_.ResetAt());
}

void H8sChip::UpdateDevices() {
    sci_.Update(states_);
    flash_.Update(states_);
    next_device_change_ = NextDeviceChange();
    // What the program saw in its last round may have changed.
    Forget();
    idle_ = false;
}

States H8sChip::NextWake() const {
    if (reset_state_ != kNoState) return reset_state_;
    if (!waiting()) return states_;
    return next_device_change_;
}

H8sChip::Stop H8sChip::RunUntil(States limit) {
    for (;;) {
        // What the devices do up to the current state comes first, also at
        // the limit: a caller then sees no change already due.
        if (states_ >= next_device_change_) {
            const States reset = wdt_.ResetAt();
            if (reset <= states_) {
                reset_state_ = reset;
                return Stop::kReset;
            }
            UpdateDevices();
            continue;
        }
        if (states_ >= limit) return Stop::kLimit;
        if (sleeping_ || stopped_) {
            // Nothing runs until a device changes or the limit comes.
            states_ = std::min(limit, next_device_change_);
            continue;
        }
        if (idle_) {
            // The same round of the loop again and again: skip the whole
            // rounds before the limit or the next change of a device.
            const States rounds = (std::min(limit, next_device_change_) - states_) / idle_period_;
            states_ += rounds * idle_period_;
            loop_states_ += rounds * idle_period_;
            if (rounds > 0) continue;
        }
        Execute(limit);
    }
}

SerialChannel::Received H8sChip::Receive(std::uint8_t byte, bool framing_error) {
    const SerialChannel::Received r = sci_.Receive(byte, framing_error);
    Forget();
    idle_ = false;
    return r;
}

// A backward jump to `target` ends a round of a loop. The same round again
// with the same registers and nothing written is a wait.
void H8sChip::LoopHead(std::uint32_t target) {
    if (target == loop_pc_ && writes_ == loop_writes_ && ccr_ == loop_ccr_ && er_ == loop_er_) {
        idle_period_ = states_ - loop_states_;
        idle_ = idle_period_ > 0;
        loop_states_ = states_;
        return;
    }
    loop_pc_ = target;
    loop_er_ = er_;
    loop_ccr_ = ccr_;
    loop_writes_ = writes_;
    loop_states_ = states_;
}

// ---- Memory ----

std::uint8_t H8sChip::Peek(std::uint32_t a) const {
    a &= kAddressMask;
    if (a - kRamStart < kRamSize) return ram_[a - kRamStart];
    return a < flash_cells_.size() ? flash_cells_[a] : kUnmapped;
}

std::uint8_t H8sChip::FetchOutsideRam(std::uint32_t a) {
    if (a < flash_cells_.size()) return flash_cells_[a];
    Stall("fetch outside RAM and flash");
    return 0;
}

std::uint8_t H8sChip::ReadOutsideRam(std::uint32_t a) {
    if (flash_.Contains(a)) return flash_.ReadCell(a, states_);
    if (a >= kIoStart) return ReadIo(a);
    return kUnmapped;
}

void H8sChip::WriteOutsideRam(std::uint32_t a, std::uint8_t v) {
    ++writes_;
    if (flash_.Contains(a)) {
        flash_.WriteCell(a, v, states_);
        next_device_change_ = std::min(next_device_change_, flash_.NextChange(states_));
    } else if (a >= kIoStart) {
        WriteIo(a, v);
    }
}

// Word and long accesses ignore the lowest address bit.
std::uint16_t H8sChip::Read16(std::uint32_t a) {
    a &= kAddressMask & ~1u;
    if (a == FlashController::kFlsz) {
        ++step_states_;
        return static_cast<std::uint16_t>(flash_.ReadRegister(a) << 8 | flash_.ReadRegister(a + 1));
    }
    const std::uint8_t hi = Read8(a);
    const std::uint8_t lo = Read8(a + 1);
    --step_states_;
    return static_cast<std::uint16_t>(hi << 8 | lo);
}

void H8sChip::Write16(std::uint32_t a, std::uint16_t v) {
    a &= kAddressMask & ~1u;
    if (a == Watchdog::kAddress) {
        ++step_states_;
        ++writes_;
        wdt_.WriteWord(v, states_);
        next_device_change_ = NextDeviceChange();
        return;
    }
    Write8(a, static_cast<std::uint8_t>(v >> 8));
    Write8(a + 1, static_cast<std::uint8_t>(v));
    --step_states_;
}

std::uint32_t H8sChip::Read32(std::uint32_t a) {
    const std::uint32_t hi = Read16(a);
    return hi << 16 | Read16(a + 2);
}

void H8sChip::Write32(std::uint32_t a, std::uint32_t v) {
    Write16(a, static_cast<std::uint16_t>(v >> 16));
    Write16(a + 2, static_cast<std::uint16_t>(v));
}

std::uint8_t H8sChip::ReadIo(std::uint32_t a) {
    if (a == kModuleStop) return module_stop_;
    if (a >= SerialChannel::kSmr && a <= SerialChannel::kRdr) return sci_.Read(a, states_);
    if (a >= FlashController::kFlcr && a <= FlashController::kFlsz + 1) return flash_.ReadRegister(a);
    if (a == Watchdog::kAddress || a == Watchdog::kAddress + 1) return wdt_.Read(a, states_);
    return 0;
}

void H8sChip::WriteIo(std::uint32_t a, std::uint8_t v) {
    if (a == kModuleStop) {
        module_stop_ = v;
        sci_.SetStopped(v & kModuleStopSci);
    } else if (a >= SerialChannel::kSmr && a <= SerialChannel::kRdr) {
        sci_.Write(a, v, states_);
    } else if (a >= FlashController::kFlcr && a <= FlashController::kFlsz + 1) {
        flash_.WriteRegister(a, v, states_);
    }
    // Byte writes to the watchdog do nothing; other addresses hold nothing.
    next_device_change_ = NextDeviceChange();
}

// ---- What it did last ----

std::vector<std::string> H8sChip::RecentInstructions() const {
    std::vector<std::string> lines;
    const std::uint64_t first = began_ > kRecent ? began_ - kRecent : 0;
    for (std::uint64_t n = first; n < began_; ++n) {
        const std::uint32_t at = recent_[n % kRecent];
        std::uint8_t b[h8s::kMaxLength];
        for (int i = 0; i < h8s::kMaxLength; ++i) b[i] = Peek(at + static_cast<std::uint32_t>(i));
        int length = 0;
        const std::string text = h8s::Disassemble(b, sizeof b, at, &length);
        char line[64];
        int used = std::snprintf(line, sizeof line, "0x%06X ", static_cast<unsigned>(at));
        for (int i = 0; i < h8s::kMaxLength; ++i)
            used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used), i < length ? " %02X" : "   ",
                                  b[i]);
        lines.push_back(std::string(line) + "  " + text);
    }
    return lines;
}

}  // namespace amplifier
