// The two flash write programs: H8S machine code that the boot ROM of the
// DISPLAY and CONTROL CPUs loads to 0xFFE080 and runs from RAM.
#pragma once

constexpr int kHighRateWriteProgramSize = 738;  // 57600 and 38400 bps
constexpr int kLowRateWriteProgramSize = 730;   // 19200 and 9600 bps

// Offset of the bit-rate value in HighRateWriteProgram (target 0xFFE0AB).
constexpr int kBitRateByteOffset = 43;

extern const unsigned char HighRateWriteProgram[kHighRateWriteProgramSize];
extern const unsigned char LowRateWriteProgram[kLowRateWriteProgramSize];
