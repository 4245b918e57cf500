// Never talk to a receiver that still takes the line as data.
//
// Once it receives data, the amplifier takes every byte on the line as data
// until it has had none for a while:
//   - a CPU's flash write program (DISPLAY, CONTROL): 32 bytes make a block,
//     programmed into flash; its watchdog restarts the CPU 256 counts of
//     19.6608 MHz / 131072 (1.707 s) after the last byte;
//   - the CONTROL firmware taking DECODER blocks: the section ends 2 s after
//     the last byte.
// A run that began its exchanges earlier would have its bit-rate probes
// (0x00) programmed as a block, and that block's reply (0x00) taken for the
// bit-rate answer. Inside one run the pauses before CONTROL and DECODER
// prevent it; a second run does not pause, in this process (a second START)
// or in the next one. So every exchange with a data receiver is noted here,
// and a bit-rate adjustment without a break waits until each receiver has
// surely given up (its time and a margin after the last note); one with a
// break needs no wait, the break resets the CPU into its boot ROM. A front
// end that exits waits for the same moment so that the next process need
// not know.
//
// Times are on the program clock (platform::clock()).
#pragma once

#include <functional>

#include "platform/clock.h"

namespace app {

// How long each receiver keeps taking data after the last byte, and the
// margin on top of it (the last byte may reach the amplifier a little after
// its exchange ended here, through a network server, say).
inline constexpr platform::Micros kWriteProgramWatchdogUs = 1'706'667;
inline constexpr platform::Micros kDecoderSectionIdleUs = 2'000'000;
inline constexpr platform::Micros kReceiverMarginUs = 500'000;
// The slices a wait is cut into, so that a stop request ends it soon.
inline constexpr platform::Micros kReceiverWaitSliceUs = 50'000;

enum class DataReceiver { kWriteProgram, kDecoderBlocks };
// An exchange with a data receiver has just ended (or a step that may have
// left one listening).
void NoteDataReceiver(DataReceiver receiver);
// From when on no receiver takes data any more: a time in the past (or 0)
// when there is nothing to wait for.
platform::Micros ReceiversQuietAt();
// Waits until ReceiversQuietAt(), in slices, as long as `keep_waiting`
// (checked before each) says so. True when that time has come.
bool WaitForQuietReceivers(const std::function<bool()>& keep_waiting);
// Forgets every note (tests; a new amplifier).
void ForgetDataReceivers();

}  // namespace app
