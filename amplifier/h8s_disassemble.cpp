// The disassembler over the table of encodings (h8s_encodings.h): operands
// written as the GNU H8/300 disassembler writes them, so that a log reads
// like the write programs' listings.
#include <cstdio>
#include <cstring>

#include "amplifier/h8s_encodings.h"

namespace amplifier::h8s {

namespace {

constexpr std::uint8_t kLongPrefix = 0x01;  // 01 00: the long form of a word move
constexpr int kLongPrefixBytes = 2;

std::string Hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
    return buf;
}

int Nibble(const std::uint8_t* b, int k) { return k % 2 ? b[k / 2] & 0xF : b[k / 2] >> 4; }
std::uint32_t Word(const std::uint8_t* b, int at) { return static_cast<std::uint32_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t Long(const std::uint8_t* b, int at) { return Word(b, at) << 16 | Word(b, at + 2); }

// Register `n` of `bits` bits: r0h..r7h, r0l..r7l; r0..r7, e0..e7; er0..er7.
std::string Register(int n, int bits) {
    char buf[8];
    if (bits == 8)
        std::snprintf(buf, sizeof buf, "r%d%c", n & 7, n < 8 ? 'h' : 'l');
    else if (bits == 16)
        std::snprintf(buf, sizeof buf, "%c%d", n < 8 ? 'r' : 'e', n & 7);
    else
        std::snprintf(buf, sizeof buf, "er%d", n & 7);
    return buf;
}

// The operation's size from the mnemonic's suffix; a long register without one.
int SizeOf(const char* mnemonic) {
    const char* dot = std::strrchr(mnemonic, '.');
    if (!dot) return 32;
    return dot[1] == 'b' ? 8 : dot[1] == 'w' ? 16 : 32;
}

// The target as the GNU disassembler writes it: not wrapped at 24 bits,
// where the CPU would wrap it (only a program gone astray gets there).
std::string Branch(std::uint32_t end, std::int32_t disp) {
    char buf[40];
    std::snprintf(buf, sizeof buf, disp ? ".%+d (0x%x)" : ".%d (0x%x)", static_cast<int>(disp),
                  static_cast<unsigned>(end + static_cast<std::uint32_t>(disp)));
    return buf;
}

std::string Operands(const Encoding& e, const std::uint8_t* b, std::uint32_t address) {
    const int bits = SizeOf(e.mnemonic);
    // Behind 01 00 the operands of the word form stand two bytes further on.
    const int p = b[0] == kLongPrefix && b[1] == 0 ? kLongPrefixBytes : 0;
    const std::string rd = Register(Nibble(b, 2 * p + 3), bits);
    const std::string ern = Register(Nibble(b, 2 * p + 2), 32);
    switch (e.form) {
        case Form::kNone: return "";
        case Form::kRsRd: return Register(Nibble(b, 2), bits) + "," + Register(Nibble(b, 3), bits);
        case Form::kRd: return rd;
        case Form::kByteRd: return Register(Nibble(b, 3), 8);
        case Form::kQuick1: return "#1," + rd;
        case Form::kQuick2: return "#2," + rd;
        case Form::kQuick4: return "#4," + rd;
        case Form::kImmRd: return "#" + Hex(bits == 16 ? Word(b, 2) : Long(b, 2)) + "," + rd;
        case Form::kImm8Rd: return "#" + Hex(b[1]) + "," + Register(Nibble(b, 1), 8);
        case Form::kLoadAbs8: return "@" + Hex(b[1]) + ":8," + Register(Nibble(b, 1), 8);
        case Form::kStoreAbs8: return Register(Nibble(b, 1), 8) + ",@" + Hex(b[1]) + ":8";
        case Form::kLoadInd: return "@" + ern + "," + rd;
        case Form::kStoreInd: return rd + ",@" + ern;
        case Form::kLoadPostInc: return "@" + ern + "+," + rd;
        case Form::kStorePreDec: return rd + ",@-" + ern;
        case Form::kLoadDisp16: return "@(" + Hex(Word(b, p + 2)) + ":16," + ern + ")," + rd;
        case Form::kStoreDisp16: return rd + ",@(" + Hex(Word(b, p + 2)) + ":16," + ern + ")";
        case Form::kLoadAbs16: return "@" + Hex(Word(b, p + 2)) + ":16," + rd;
        case Form::kStoreAbs16: return rd + ",@" + Hex(Word(b, p + 2)) + ":16";
        case Form::kLoadAbs32: return "@" + Hex(Long(b, p + 2)) + ":32," + rd;
        case Form::kStoreAbs32: return rd + ",@" + Hex(Long(b, p + 2)) + ":32";
        case Form::kBitRd: return "#" + Hex(Nibble(b, 2)) + "," + Register(Nibble(b, 3), 8);
        case Form::kBitInd: return "#" + Hex(Nibble(b, 6)) + ",@" + ern;
        case Form::kBitAbs8: return "#" + Hex(Nibble(b, 6)) + ",@" + Hex(b[1]) + ":8";
        case Form::kBitAbs16: return "#" + Hex(Nibble(b, 10)) + ",@" + Hex(Word(b, 2)) + ":16";
        case Form::kBitAbs32: return "#" + Hex(Nibble(b, 14)) + ",@" + Hex(Long(b, 2)) + ":32";
        case Form::kDisp8: return Branch(address + 2, static_cast<std::int8_t>(b[1]));
        case Form::kDisp16: return Branch(address + 4, static_cast<std::int16_t>(Word(b, 2)));
        case Form::kJumpInd: return "@" + ern;
        case Form::kJumpAbs24: return "@" + Hex(static_cast<std::uint32_t>(b[1]) << 16 | Word(b, 2)) + ":24";
        case Form::kImmCcr: return "#" + Hex(b[1]) + ",ccr";
        case Form::kCcrRd: return "ccr," + Register(Nibble(b, 3), 8);
        case Form::kRsCcr: return Register(Nibble(b, 3), 8) + ",ccr";
    }
    return "";
}

}  // namespace

std::string Disassemble(const std::uint8_t* bytes, std::size_t n, std::uint32_t address, int* length) {
    const Encoding* e = Decode(bytes, n);
    if (!e) {
        *length = 2;
        return "(no instruction)";
    }
    *length = e->length;
    const std::string operands = Operands(*e, bytes, address);
    return operands.empty() ? e->mnemonic : std::string(e->mnemonic) + " " + operands;
}

}  // namespace amplifier::h8s
