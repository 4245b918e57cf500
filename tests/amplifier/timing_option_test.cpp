// The --time NAME=MS settings of ampflash-sim and the benchmark.
#include <gtest/gtest.h>

#include "amplifier/timing_option.h"

namespace {

// The parse result decides which half of each case is checked: accepted texts give milliseconds,
// stored times one thousand times larger, so "watchdog=1707" becomes 1'707'000; refused texts
// cover a negative value, trailing letters, an empty value, no '=' and an unknown name.
TEST(TimeSetting, SetsTheNamedTimeOrRefusesAndChangesNothing) {
    struct Case {
        const char* text;
        bool ok;
        // A pointer to member lets one loop read whichever Timing field a case names; refused
        // cases leave it null and it is only used when ok is true.
        amplifier::Micros amplifier::Timing::*field;  // checked when ok
        amplifier::Micros us;
    };
    const Case cases[] = {
        {"erase=300", true, &amplifier::Timing::flash_erase, 300'000},
        {"decoder-erase=2000", true, &amplifier::Timing::decoder_erase, 2'000'000},
        {"firmware-start=0", true, &amplifier::Timing::firmware_start, 0},
        {"watchdog=1707", true, &amplifier::Timing::watchdog, 1'707'000},
        {"decoder-idle=5", true, &amplifier::Timing::decoder_idle, 5'000},
        {"break-reset=100", true, &amplifier::Timing::break_reset, 100'000},
        {"boot-start=10", true, &amplifier::Timing::boot_start, 10'000},
        {"erase=-1", false, nullptr, 0},
        {"erase=3x", false, nullptr, 0},
        {"erase=", false, nullptr, 0},
        {"erase", false, nullptr, 0},
        {"bogus=3", false, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        amplifier::Timing t;
        // A copy of the defaults is taken before parsing so a refused text can be shown to leave
        // the settings as they were; only three fields are compared.
        const amplifier::Timing before = t;
        EXPECT_EQ(amplifier::ParseTimeSetting(c.text, &t), c.ok);
        if (c.ok) {
            EXPECT_EQ(t.*c.field, c.us);
        } else {
            EXPECT_EQ(t.flash_erase, before.flash_erase);
            EXPECT_EQ(t.decoder_erase, before.decoder_erase);
            EXPECT_EQ(t.watchdog, before.watchdog);
        }
    }
}

}  // namespace
