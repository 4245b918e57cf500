// START against the in-process simulated amplifier: a fixture with the three
// sections of the update file at hand, and readers of the amplifier's
// transcript that say which port sessions a run opened, at which bit rate,
// and what the window showed during the pauses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sim_fixture.h"

namespace ampflash::test {

// A section of `n` bytes that differs from block to block and never looks
// erased (no run of 0xFF), salted per target.
Bytes SectionBytes(std::size_t n, std::uint8_t salt);

// One opening of the port as the amplifier saw it: from DTR up to DTR down.
struct LineSession {
    std::uint32_t rate = 0;   // the bit rate of the first byte the tool sent in it
    bool with_break = false;  // a break went on while it was open
    std::size_t sent = 0;     // bytes the tool sent in it
    bool open_at_end = false; // still open when the transcript was read
    // What a run decides; the byte count is left out.
    bool operator==(const LineSession& o) const {
        return rate == o.rate && with_break == o.with_break && open_at_end == o.open_at_end;
    }
};
std::ostream& operator<<(std::ostream& os, const LineSession& s);

// The sessions of a run in which every bit-rate adjustment succeeds at its
// first attempt, for a chosen `rate`: DISPLAY (adjust with break at the boot
// rate, data), CONTROL (adjust, adjust at the boot rate, data), DECODER
// (adjust, adjust, data). The last one stays open.
std::vector<LineSession> ExpectedSessions(std::uint32_t rate, bool display, bool control, bool decoder);

// One pause as the window showed it.
struct PauseSeen {
    std::string status;
    int bar_max = 0;
    int steps = 0;          // repaints after the first one
    Micros step_gap = 0;    // the time between them (0 if they differ)
    bool bar_set_up = false;    // the first repaint shows it visible, 0 in 0..max, step 1
    bool positions_ok = false;  // step k shows k, and 0 once k passes the maximum
    std::size_t bytes_sent_during = 0;
};

class RunTest : public SimFormTest {
protected:
    // A type-1 (or 2) file with these sections and title; accepted through
    // FILE SELECT. The sections are kept in display/control/decoder.
    void AcceptSections(std::size_t display_size, std::size_t control_size, std::size_t decoder_size,
                        const std::string& title = "RUN TEST", int file_type = 1);
    void Check(bool display, bool control, bool decoder);
    void ChooseRate(std::uint32_t rate);
    void Start() { form->Button6Click(form->Button6); }

    // Sessions seen on the line so far (rates from the bytes the tool sent).
    std::vector<LineSession> Sessions() const;
    // Every pause the window showed, from the repaint samples.
    std::vector<PauseSeen> Pauses() const;
    // The target's flash holds `section` from address 0 and 0xFF after it.
    ::testing::AssertionResult FlashHolds(amplifier::Target t, const Bytes& section) const;
    // Message boxes other than the completion box.
    std::vector<platform::MessageBoxCall> ErrorBoxes() const;
    // START, FILE SELECT and QUIT enabled; START's handler has returned.
    bool Idle() const;

    Bytes display, control, decoder;
    std::string title;
};

}  // namespace ampflash::test
