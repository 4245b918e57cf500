// Faults that the simulated amplifier injects at named positions of the
// exchanges, so that tests can reach every failure the tool must report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updatefile/targets.h"

namespace amplifier {

// The three flash memories, as the tool numbers its targets. DISPLAY and
// CONTROL are also the two CPUs.
using updatefile::Target;
using updatefile::kTargetCount;

// The points where the amplifier answers the host. A fault is placed at one
// of them, for one target, at one index.
enum class Exchange : std::uint8_t {
    kBitRate,       // the 0x00 answering a 0x00 (boot ROM or firmware); index: n-th answer
    kErase,         // 0xAA (or 0xFF) answering 0x55; index: n-th erase
    kSizeEcho,      // the two echoed size bytes of an upload; index: n-th upload
    kEcho,          // the echo of one image byte; index: byte offset in the image
    kFinal,         // the 0xAA closing an upload; index: n-th upload
    kName,          // "DISP"/"CONT" and one byte; index: n-th reply of that CPU
    kDecoderErase,  // 0xAA and two bytes once the decoder flash is erased; index: n-th
    kChecksum,      // the reply to a 32-byte block; index: block number in the section
};
constexpr int kExchangeCount = 8;

enum class FaultKind : std::uint8_t {
    kSilent,     // the reply is not sent
    kWrong,      // a wrong reply (see Fault::param and the README for what "wrong" is)
    kLowerCase,  // the CPU name in lower case
    kShort,      // the reply without its last byte
    kSplit,      // a gap of param ms (default 300) after the reply's first byte
    kLate,       // the reply param ms (default 1000) later
    kEraseFails, // the erase fails: 0xFF instead of 0xAA, the flash keeps its contents
    kDrop,       // the line drops once the reply to block `index` has left
    kSlow,       // every reply of the target param ms (default 100) later
    // At the chip, while the uploaded program runs on a CPU:
    kFraming,    // byte `index` the host sends the program arrives without its stop bit
    kWeakUnit,   // the flash unit of block `index` needs param pulses (default 33) to take
    kFweLow,     // the flash write enable input is low while the `index`-th program runs
};
// The pulses a weak unit needs by default: one more than the write program gives.
constexpr int kDefaultWeakPulses = 33;

// Index that matches every occurrence.
constexpr int kEvery = -1;

struct Fault {
    FaultKind kind = FaultKind::kSilent;
    Target target = Target::kDisplay;
    Exchange exchange = Exchange::kBitRate;  // not used by kSlow
    int index = 0;                            // or kEvery
    int param = -1;                           // byte value or milliseconds; -1: the default

    bool Matches(Target t, Exchange e, int i) const {
        return target == t && exchange == e && (index == kEvery || index == i);
    }
    // For the kinds without an exchange (fail, drop, and those at the chip).
    bool At(FaultKind k, Target t, int i) const { return kind == k && target == t && (index == kEvery || index == i); }
};

// Parses the command-line form (see the README):
//   KIND:TARGET:EXCHANGE[:INDEX|*][=PARAM]   for silent wrong lower short split late
//   fail:TARGET[:INDEX|*]                    erase failure at the n-th erase
//   drop:TARGET:BLOCK                        the line drops after that block's reply
//   slow:TARGET=MS                           every reply of the target MS later
//   framing:TARGET[:BYTE|*]                  that byte to the running program lacks its stop bit
//   weak:TARGET[:BLOCK|*][=PULSES]           that block's flash unit needs PULSES pulses
//   fwe-low:TARGET[:INDEX|*]                 flash write enable low while that program runs
// nullopt with *error set when the text is not a fault.
std::optional<Fault> ParseFault(const std::string& text, std::string* error);

}  // namespace amplifier
