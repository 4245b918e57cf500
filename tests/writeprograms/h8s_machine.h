// A test bench for the flash write programs: an H8S CPU (advanced mode) that
// executes the instruction forms the programs use, with the serial channel,
// watchdog and flash controller that amplifier/write-program.md describes.
//
// It exists so that the tests can run the images themselves: what the
// programs answer, what they leave in flash, how they fail and when the
// watchdog resets. An instruction it does not know, an access outside RAM,
// flash and the modelled registers, or a misuse of a register (a flash write
// without SWE, a verify read without its sense write, a byte write to the
// watchdog...) is recorded in `faults()`; an unknown instruction or a bad
// address also stops the run.
//
// Time: every instruction costs roughly one state per instruction word, one
// per data access and one for a taken branch, at 19.6608 MHz. Bytes arrive as
// soon as the receiver is free (RDRF clear), so the line never overruns by
// itself; receive errors are injected.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace writeprograms_test {

class H8sMachine {
public:
    static constexpr uint32_t kLoadAddress = 0xFFE080;
    static constexpr uint64_t kStatesPerSecond = 19660800;
    static constexpr uint64_t kStatesPerWatchdogCount = 131072;

    struct Options {
        uint8_t boot_brr = 31;      // 19200 bps, as boot mode left it
        uint16_t flash_kb = 64;     // FLSZ
        bool fwe = true;            // flash write enable input
        int busy_reads = 3;         // FLSR reads that still see BUSY after P
        bool busy_stuck = false;    // BUSY never clears
        bool refuse_pulses = false; // every P request sets ERR
    };

    struct Pulse {
        uint32_t unit;   // flash address of the unit
        uint8_t width;   // FLPWR, 10 us units
    };

    enum class Stop { kWaitingForByte, kReset, kFault, kStateLimit };

    H8sMachine(const uint8_t* image, size_t size, const Options& options);

    // Line side.
    void Send(const std::vector<uint8_t>& bytes);
    // The next received frame sets these SSR error bits with RDR = `rdr`
    // instead of delivering a byte.
    void SendReceiveError(uint8_t ssr_bits, uint8_t rdr);
    std::vector<uint8_t> TakeTransmitted();
    // A byte already in RDR (RDRF set) when the program starts.
    void PreloadReceivedByte(uint8_t b);

    // Runs until the program polls RDRF at `wait_address` with nothing left to
    // receive, the watchdog resets the CPU, a fault stops it, or `max_states`
    // have passed.
    Stop RunUntilWaiting(uint32_t wait_address, uint64_t max_states = 50'000'000);
    // Runs until reset, fault or `max_states` have passed.
    Stop RunFor(uint64_t max_states);

    // Flash side: every cell, and the cells a unit needs extra pulses for.
    std::vector<uint8_t>& flash() { return flash_; }
    // The first `pulses` pulses on `unit` program nothing (a weak unit).
    void SetWeakUnit(uint32_t unit, int pulses) { weak_[unit] = pulses; }
    const std::vector<Pulse>& pulses() const { return pulses_; }
    // Normal reads (not verify reads) of `address` return the cell XOR `bits`.
    void SetReadDisturb(uint32_t address, uint8_t bits) { read_disturb_[address] = bits; }

    // State.
    uint64_t states() const { return states_; }
    uint64_t last_watchdog_clear() const { return last_wdt_clear_; }
    uint32_t reg(int n) const { return er_[n]; }
    uint32_t pc() const { return pc_; }
    uint8_t smr() const { return smr_; }
    uint8_t brr() const { return brr_; }
    uint8_t scr() const { return scr_; }
    uint8_t watchdog_control() const { return wdt_tcsr_; }
    uint8_t flcr() const { return flcr_; }
    uint8_t flkey() const { return flkey_; }
    uint32_t Read32(uint32_t address);  // RAM or flash, for inspection
    const std::vector<std::string>& faults() const { return faults_; }

private:
    struct RxItem {
        bool error;
        uint8_t value;   // byte, or RDR on error
        uint8_t flags;   // SSR error bits
    };

    bool Step();  // false: stop (fault)
    void Tick(uint64_t states);
    void Deliver();
    void Fault(const std::string& what);

    uint8_t Fetch8(uint32_t offset);
    uint16_t Fetch16(uint32_t offset);
    uint32_t Fetch32(uint32_t offset);
    uint8_t Read8(uint32_t a);
    void Write8(uint32_t a, uint8_t v);
    uint16_t Read16(uint32_t a);
    void Write16(uint32_t a, uint16_t v);
    uint32_t ReadL(uint32_t a);
    void WriteL(uint32_t a, uint32_t v);
    uint8_t ReadIo(uint32_t a);
    void WriteIo(uint32_t a, uint8_t v);
    void WriteFlcr(uint8_t v);

    uint8_t R8(int n) const;
    void SetR8(int n, uint8_t v);
    uint16_t R16(int n) const;
    void SetR16(int n, uint16_t v);

    void FlagsNZ(uint32_t value, int bits);
    uint32_t Sub(uint32_t a, uint32_t b, int bits);  // a - b with N Z V C
    uint32_t Add(uint32_t a, uint32_t b, int bits);  // a + b with N Z V C
    bool Condition(int cond) const;

    Options options_;
    uint32_t er_[8] = {};
    uint32_t pc_ = kLoadAddress;
    uint8_t ccr_ = 0x80;
    bool sleeping_ = false;
    bool stopped_ = false;
    bool reset_ = false;
    uint64_t states_ = 0;
    uint64_t step_states_ = 0;

    std::vector<uint8_t> ram_;        // 0xFFC000 to 0xFFEFFF
    std::vector<uint8_t> flash_;

    // Serial channel.
    uint8_t mstpcrl_ = 0x00;
    uint8_t smr_ = 0, brr_ = 0, scr_ = 0x30, ssr_ = 0x84, tdr_ = 0, rdr_ = 0;
    bool tdr_full_ = false;
    std::deque<RxItem> rx_;
    std::vector<uint8_t> tx_;

    // Watchdog.
    uint8_t wdt_tcnt_ = 0, wdt_tcsr_ = 0;
    uint64_t prescaler_ = 0;
    uint64_t last_wdt_clear_ = 0;

    // Flash controller.
    uint8_t flcr_ = 0, flsr_ = 0, flpwr_ = 0, flkey_ = 0;
    int busy_left_ = 0;
    bool latch_loaded_ = false;
    uint32_t latch_unit_ = 0;
    uint8_t latch_[32];
    int64_t sensed_ = -1;
    std::map<uint32_t, int> weak_;
    std::map<uint32_t, uint8_t> read_disturb_;
    std::vector<Pulse> pulses_;

    std::vector<std::string> faults_;
};

}  // namespace writeprograms_test
