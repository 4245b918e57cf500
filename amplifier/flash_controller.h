// A CPU's flash controller (0xFFFFA0 to 0xFFFFA5) and the flash cells behind
// it, as amplifier/write-program.md describes them: a 32-byte write latch,
// programming pulses of FLPWR x 10 us that turn latched 0 bits into 0 cells,
// program-verify reads, and the set-up times after SWE and PV change.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "amplifier/chip_clock.h"

namespace amplifier {

class FlashController {
public:
    static constexpr std::uint32_t kFlcr = 0xFFFFA0, kFlsr = 0xFFFFA1, kFlpwr = 0xFFFFA2, kFlkey = 0xFFFFA3,
                                   kFlsz = 0xFFFFA4;
    static constexpr std::uint8_t kSwe = 0x01, kP = 0x02, kPv = 0x04;
    static constexpr std::uint8_t kBusy = 0x80, kErr = 0x40, kFwe = 0x20;
    static constexpr std::uint8_t kKey = 0xA5;
    static constexpr std::uint32_t kUnit = 32;

    // How the cells and the controller behave; the defaults are a sound chip.
    struct Cells {
        bool fwe = true;  // the flash write enable input
        // Pulses a unit (by its flash address) needs before its cells take
        // the latched bits; the pulses before that leave them as they were.
        std::map<std::uint32_t, int> pulses_needed;
        int every_unit_needs = 1;
        // Defects of a controller gone bad.
        bool busy_stuck = false;                      // BUSY never clears
        bool refuse_pulses = false;                   // every P request sets ERR
        std::map<std::uint32_t, std::uint8_t> read_disturb;  // normal reads see the cell XOR this
    };

    struct Pulse {
        std::uint32_t unit;  // flash address of the unit
        std::uint8_t width;  // FLPWR, 10 us units
    };

    FlashController(std::span<std::uint8_t> cells, Cells behaviour);

    std::uint8_t ReadRegister(std::uint32_t address) const;
    void WriteRegister(std::uint32_t address, std::uint8_t v, States now);
    // Reads and writes of the flash address space.
    std::uint8_t ReadCell(std::uint32_t address, States now);
    void WriteCell(std::uint32_t address, std::uint8_t v, States now);
    bool Contains(std::uint32_t address) const { return address < cells_.size(); }

    // The next state at which the controller changes on its own (a pulse
    // ends, a set-up time is over); kNoState if none.
    States NextChange(States now) const;
    // Ends a pulse whose time has come.
    void Update(States now);

    const std::vector<Pulse>& pulses() const { return pulses_; }
    std::uint8_t flcr() const { return flcr_; }
    std::uint8_t flkey() const { return flkey_; }

private:
    int PulsesNeeded(std::uint32_t unit) const;
    void SetFlcr(std::uint8_t v, States now);

    std::span<std::uint8_t> cells_;
    Cells cells_behaviour_;
    std::uint8_t flcr_ = 0, flsr_ = 0, flpwr_ = 0, flkey_ = 0;
    bool latch_loaded_ = false;
    std::uint32_t latch_unit_ = 0;
    std::uint8_t latch_[kUnit];
    States pulse_end_ = kNoState;
    // Reads are not valid before these states.
    States writes_from_ = 0;       // 1 us after SWE is set
    States verify_reads_from_ = 0; // 4 us after PV is set
    States reads_from_ = 0;        // 10 us after SWE, 2 us after PV is cleared
    std::int64_t sensed_ = -1;     // the address a verify write sensed
    std::map<std::uint32_t, int> pulses_given_;
    std::vector<Pulse> pulses_;
};

}  // namespace amplifier
