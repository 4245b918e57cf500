// The H8S instructions the CPU (h8s_chip.h) executes, as one table of
// encodings: each row a bit pattern with its length, mnemonic, operand form
// and the handler that executes it. The decoder and the disassembler both
// work from this table, so what the CPU runs and what a log shows cannot
// disagree.
//
// A pattern is written nibble by nibble, highest first: a hex digit is that
// nibble, `x` any nibble, `r` a nibble 0 to 7 (ER0 to ER7, or a bit number)
// and `R` one from 8 to 15 (the same with its top bit set, which marks a
// store or the long form). "0A Rr" is add.l ERs,ERd.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace amplifier {

class H8sChip;

namespace h8s {

constexpr int kMaxLength = 8;  // bytes: the longest instruction in the table

// The instruction the CPU is executing: its bytes, and where it leads.
struct Executing {
    std::uint32_t at = 0;
    std::uint8_t b[kMaxLength];  // the first `len` hold the instruction
    int len = 0;
    bool jumped = false;
    bool loop = false;  // a branch or jump that may close a loop
    std::uint32_t target = 0;
};

using Handler = void (*)(H8sChip&, Executing&);

// How the operands stand in the bytes and how they are written. The size of
// a register operand comes from the mnemonic's suffix (.b, .w, .l; none: a
// long register). Behind the prefix 01 00, the long moves have the word
// moves' operands two bytes further on.
enum class Form : std::uint8_t {
    kNone,
    kRsRd,          // registers in nibbles 2 and 3
    kRd,            // register in nibble 3
    kByteRd,        // a byte register in nibble 3, whatever the mnemonic
    kQuick1,        // #1,Rd
    kQuick2,        // #2,Rd
    kQuick4,        // #4,Rd
    kImmRd,         // #imm (byte 2 on, of the operation's size),Rd (nibble 3)
    kImm8Rd,        // #imm (byte 1),Rd (nibble 1)
    kLoadAbs8,      // @aa:8 (byte 1),Rd (nibble 1)
    kStoreAbs8,     // Rs (nibble 1),@aa:8
    kLoadInd,       // @ERs,Rd
    kStoreInd,      // Rs,@ERd
    kLoadPostInc,   // @ERs+,Rd
    kStorePreDec,   // Rs,@-ERd
    kLoadDisp16,    // @(d:16,ERs),Rd
    kStoreDisp16,   // Rs,@(d:16,ERd)
    kLoadAbs16,     // @aa:16,Rd
    kStoreAbs16,    // Rs,@aa:16
    kLoadAbs32,     // @aa:32,Rd
    kStoreAbs32,    // Rs,@aa:32
    kBitRd,         // #bit (nibble 2),Rd (nibble 3, a byte register)
    kBitInd,        // #bit (nibble 6),@ERd (nibble 2)
    kBitAbs8,       // #bit (nibble 6),@aa:8 (byte 1)
    kBitAbs16,      // #bit (nibble 10),@aa:16 (bytes 2, 3)
    kBitAbs32,      // #bit (nibble 14),@aa:32 (bytes 2 to 5)
    kDisp8,         // a branch: byte 1 from the end of the instruction
    kDisp16,        // a branch: bytes 2, 3 from the end of the instruction
    kJumpInd,       // @ERn (nibble 2)
    kJumpAbs24,     // @aa:24 (bytes 1 to 3)
    kImmCcr,        // #imm (byte 1),ccr
    kCcrRd,         // ccr,Rd (nibble 3, a byte register)
    kRsCcr,         // Rs (nibble 3, a byte register),ccr
};

struct Encoding {
    std::uint64_t mask = 0, match = 0;  // over the first 8 bytes, byte 0 highest
    int length = 0;                     // bytes
    int decide = 0;                     // bytes up to the last one the mask looks at
    const char* mnemonic = "";
    Form form = Form::kNone;
    Handler handler = nullptr;

    // `b`: kMaxLength bytes, those the mask does not look at of any value.
    bool Matches(const std::uint8_t* b) const {
        std::uint64_t v;
        std::memcpy(&v, b, sizeof v);
        if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
        return (v & mask) == match;
    }
};

// Builds a row from its pattern (see above).
constexpr Encoding Encode(const char* pattern, const char* mnemonic, Form form, Handler handler) {
    Encoding e;
    int nibbles = 0, last = 0;
    for (const char* p = pattern; *p; ++p) {
        const char c = *p;
        if (c == ' ') continue;
        std::uint64_t m = 0, v = 0;
        if (c >= '0' && c <= '9') m = 0xF, v = static_cast<std::uint64_t>(c - '0');
        else if (c >= 'A' && c <= 'F') m = 0xF, v = static_cast<std::uint64_t>(c - 'A' + 10);
        else if (c == 'r') m = 0x8, v = 0;
        else if (c == 'R') m = 0x8, v = 0x8;
        else if (c != 'x') throw "bad character in an instruction pattern";
        const int shift = 60 - 4 * nibbles;
        e.mask |= m << shift;
        e.match |= v << shift;
        ++nibbles;
        if (m) last = nibbles;
    }
    if (nibbles % 2 != 0 || nibbles > 2 * kMaxLength) throw "an instruction pattern of odd or excessive length";
    e.length = nibbles / 2;
    e.decide = (last + 1) / 2;
    e.mnemonic = mnemonic;
    e.form = form;
    e.handler = handler;
    return e;
}

// Every instruction the CPU executes.
std::span<const Encoding> Encodings();

// The decoder's index: for each value of an instruction's first two bytes,
// the row it begins when no later byte decides, or else the rows it can
// begin, the more specific first.
class Decoder {
public:
    static const Decoder& Get();  // built on first use

    // The row `b0 b1` begins outright; nullptr when later bytes decide, or
    // when no row begins with them (then Candidates() is empty).
    const Encoding* Only(std::uint8_t b0, std::uint8_t b1) const {
        const std::uint16_t slot = first_[Word(b0, b1)];
        return slot & kList ? nullptr : &rows_[slot];
    }
    // Its handler, held apart: the CPU reaches it with one load.
    Handler OnlyHandler(std::uint8_t b0, std::uint8_t b1) const { return handlers_[Word(b0, b1)]; }
    // The rows `b0 b1` can begin, ending with nullptr.
    const Encoding* const* Candidates(std::uint8_t b0, std::uint8_t b1) const;

private:
    static constexpr std::size_t kWords = 0x10000;
    static constexpr std::uint16_t kList = 0x8000;  // the slot is an index into lists_
    static std::size_t Word(std::uint8_t b0, std::uint8_t b1) { return static_cast<std::size_t>(b0) << 8 | b1; }
    static std::size_t AloneAt(std::size_t row) { return 1 + 2 * row; }  // in lists_: the row, nullptr
    Decoder();
    const Encoding* rows_;
    std::array<std::uint16_t, kWords> first_{};
    std::array<Handler, kWords> handlers_{};
    std::vector<const Encoding*> lists_;
};

// The row that `bytes` (at least `n` of them known) begin with; nullptr if none.
const Encoding* Decode(const std::uint8_t* bytes, std::size_t n);

// The instruction at `address` as "mnemonic operands" (as the GNU
// disassembler writes them, with one space between mnemonic and operands);
// its length in `*length`. Bytes that are no instruction of the table give
// "(no instruction)" and a length of 2.
std::string Disassemble(const std::uint8_t* bytes, std::size_t n, std::uint32_t address, int* length);

}  // namespace h8s
}  // namespace amplifier
