/*
 * Turns one "NAME=MS" setting into microseconds and stores it in the Timing field that its name
 * picks.
 */
#include "amplifier/timing_option.h"

#include <charconv>

namespace amplifier {

bool ParseTimeSetting(const std::string& text, Timing* t) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    long long ms = 0;
    const char* first = text.data() + eq + 1;
    const char* last = text.data() + text.size();
    auto [p, ec] = std::from_chars(first, last, ms);
    // Refuses an empty value, trailing text such as "5ms", and a negative count such as "-3".
    if (ec != std::errc() || p != last || ms < 0) return false;
    const std::string name = text.substr(0, eq);
    // "watchdog=250" stores 250000 µs; an unknown name returns false before *t is touched.
    const Micros us = static_cast<Micros>(ms) * 1000;
    if (name == "erase") t->flash_erase = us;
    else if (name == "decoder-erase") t->decoder_erase = us;
    else if (name == "firmware-start") t->firmware_start = us;
    else if (name == "watchdog") t->watchdog = us;
    else if (name == "decoder-idle") t->decoder_idle = us;
    else if (name == "break-reset") t->break_reset = us;
    else if (name == "boot-start") t->boot_start = us;
    else return false;
    return true;
}

}  // namespace amplifier
