// The H8S core of the chip (h8s_chip.h): registers, flags and the
// instructions a program for these CPUs uses: moves in every size and the
// common addressing modes, arithmetic and logic with registers and
// immediates, shifts, bit operations on registers and memory, branches,
// jumps, calls, CCR operations and sleep. Anything else stops the CPU.
#include <cstdio>

#include "amplifier/h8s_chip.h"

namespace amplifier {

namespace {

constexpr std::uint8_t kC = 0x01, kV = 0x02, kZ = 0x04, kN = 0x08;
constexpr std::uint32_t kAddressMask = 0xFFFFFF;
constexpr std::uint32_t kShortPage = 0xFFFF00;  // @aa:8 addresses this page

std::uint32_t Mask(int bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
std::uint32_t Sign(int bits) { return 1u << (bits - 1); }
std::uint32_t SignExtend16(std::uint16_t v) { return static_cast<std::uint32_t>(static_cast<std::int16_t>(v)); }

}  // namespace

// ---- Registers ----
// R0 to R7 are the low words of ER0 to ER7, E0 to E7 (8 to 15 here) their
// high words; R0H to R7H (0 to 7) and R0L to R7L (8 to 15) the bytes of R0 to R7.

std::uint8_t H8sChip::R8(int n) const {
    return n < 8 ? static_cast<std::uint8_t>(er_[n] >> 8) : static_cast<std::uint8_t>(er_[n - 8]);
}

void H8sChip::SetR8(int n, std::uint8_t v) {
    if (n < 8)
        er_[n] = (er_[n] & 0xFFFF00FFu) | (std::uint32_t{v} << 8);
    else
        er_[n - 8] = (er_[n - 8] & 0xFFFFFF00u) | v;
}

std::uint16_t H8sChip::R16(int n) const {
    return n < 8 ? static_cast<std::uint16_t>(er_[n]) : static_cast<std::uint16_t>(er_[n - 8] >> 16);
}

void H8sChip::SetR16(int n, std::uint16_t v) {
    if (n < 8)
        er_[n] = (er_[n] & 0xFFFF0000u) | v;
    else
        er_[n - 8] = (er_[n - 8] & 0x0000FFFFu) | (std::uint32_t{v} << 16);
}

void H8sChip::FlagsNZ(std::uint32_t value, int bits) {
    value &= Mask(bits);
    ccr_ &= static_cast<std::uint8_t>(~(kN | kZ | kV));
    if (value == 0) ccr_ |= kZ;
    if (value & Sign(bits)) ccr_ |= kN;
}

std::uint32_t H8sChip::Sub(std::uint32_t a, std::uint32_t b, int bits) {
    a &= Mask(bits);
    b &= Mask(bits);
    const std::uint32_t r = (a - b) & Mask(bits);
    FlagsNZ(r, bits);
    ccr_ &= static_cast<std::uint8_t>(~kC);
    if (b > a) ccr_ |= kC;
    if ((a ^ b) & (a ^ r) & Sign(bits)) ccr_ |= kV;
    return r;
}

std::uint32_t H8sChip::Add(std::uint32_t a, std::uint32_t b, int bits) {
    a &= Mask(bits);
    b &= Mask(bits);
    const std::uint64_t wide = std::uint64_t{a} + b;
    const std::uint32_t r = static_cast<std::uint32_t>(wide) & Mask(bits);
    FlagsNZ(r, bits);
    ccr_ &= static_cast<std::uint8_t>(~kC);
    if (wide > Mask(bits)) ccr_ |= kC;
    if (~(a ^ b) & (a ^ r) & Sign(bits)) ccr_ |= kV;
    return r;
}

bool H8sChip::Condition(int cond) const {
    const bool c = ccr_ & kC, v = ccr_ & kV, z = ccr_ & kZ, n = ccr_ & kN;
    switch (cond) {
        case 0x0: return true;           // bra
        case 0x1: return false;          // brn
        case 0x2: return !(c || z);      // bhi
        case 0x3: return c || z;         // bls
        case 0x4: return !c;             // bcc (bhs)
        case 0x5: return c;              // bcs (blo)
        case 0x6: return !z;             // bne
        case 0x7: return z;              // beq
        case 0x8: return !v;             // bvc
        case 0x9: return v;              // bvs
        case 0xA: return !n;             // bpl
        case 0xB: return n;              // bmi
        case 0xC: return n == v;         // bge
        case 0xD: return n != v;         // blt
        case 0xE: return !z && n == v;   // bgt
        default: return z || n != v;     // ble
    }
}

// ---- Instructions ----

bool H8sChip::Step() {
    step_states_ = 0;
    const std::uint32_t at = pc_;
    const std::uint8_t b0 = Fetch8(at), b1 = Fetch8(at + 1);
    if (stopped_) return true;
    int len = 2;
    bool jumped = false;
    bool loop = false;  // a branch or jump that may close a loop
    std::uint32_t target = 0;
    const int hi = b1 >> 4, lo = b1 & 15;

    auto fetch16 = [&](int offset) {
        return static_cast<std::uint16_t>(Fetch8(at + offset) << 8 | Fetch8(at + offset + 1));
    };
    auto fetch32 = [&](int offset) { return std::uint32_t{fetch16(offset)} << 16 | fetch16(offset + 2); };
    // The address of an @aa:16 (`wide` false) or @aa:32 operand at `offset`,
    // the last part of the instruction.
    auto absolute = [&](bool wide, int offset) {
        len = offset + (wide ? 4 : 2);
        return wide ? fetch32(offset) : SignExtend16(fetch16(offset));
    };
    // mov.b / mov.w between Rn (the low nibble of b1) and memory at `a`.
    auto move = [&](bool store, bool word, std::uint32_t a) {
        if (store) {
            if (word) Write16(a, R16(lo)); else Write8(a, R8(lo));
        } else {
            if (word) SetR16(lo, Read16(a)); else SetR8(lo, Read8(a));
        }
        FlagsNZ(word ? R16(lo) : R8(lo), word ? 16 : 8);
    };
    auto branch = [&](bool taken, std::int32_t disp) {
        if (!taken) return;
        jumped = true;
        loop = true;
        target = (at + len + static_cast<std::uint32_t>(disp)) & kAddressMask;
    };
    auto jump = [&](std::uint32_t to) {
        jumped = true;
        target = to & kAddressMask;
    };
    auto call = [&](std::uint32_t to, std::uint32_t ret) {
        er_[7] -= 4;
        Write32(er_[7], ret & kAddressMask);
        jump(to);
    };
    // Bit operation b2 (0x70 bset, 0x71 bnot, 0x72 bclr, 0x73 btst) with the
    // bit number in b3 on the byte at `a`.
    auto bit_op = [&](std::uint32_t a, std::uint8_t b2, std::uint8_t b3) {
        if ((b3 & 0x8F) != 0) return false;
        const int bit = b3 >> 4;
        const std::uint8_t value = Read8(a);
        switch (b2) {
            case 0x70: Write8(a, static_cast<std::uint8_t>(value | 1 << bit)); return true;
            case 0x71: Write8(a, static_cast<std::uint8_t>(value ^ 1 << bit)); return true;
            case 0x72: Write8(a, static_cast<std::uint8_t>(value & ~(1 << bit))); return true;
            case 0x73: ccr_ = static_cast<std::uint8_t>((ccr_ & ~kZ) | ((value >> bit) & 1 ? 0 : kZ)); return true;
            default: return false;
        }
    };
    // Bit operation on a register byte: 0x70 to 0x73 as above.
    auto bit_reg = [&](std::uint8_t op, int bit, int r) {
        const std::uint8_t value = R8(r);
        switch (op) {
            case 0x70: SetR8(r, static_cast<std::uint8_t>(value | 1 << bit)); break;
            case 0x71: SetR8(r, static_cast<std::uint8_t>(value ^ 1 << bit)); break;
            case 0x72: SetR8(r, static_cast<std::uint8_t>(value & ~(1 << bit))); break;
            default: ccr_ = static_cast<std::uint8_t>((ccr_ & ~kZ) | ((value >> bit) & 1 ? 0 : kZ)); break;
        }
    };
    const bool minus = b0 & 0x10;
    auto arith = [&](std::uint32_t a, std::uint32_t b, int bits) { return minus ? Sub(a, b, bits) : Add(a, b, bits); };
    auto keep_carry = [&](auto op) {
        const std::uint8_t c = ccr_ & kC;
        op();
        ccr_ = static_cast<std::uint8_t>((ccr_ & ~kC) | c);
    };
    auto shift = [&](bool left, bool arithmetic, int bits, int amount, int r) {
        std::uint32_t v = bits == 8 ? R8(r) : bits == 16 ? R16(r) : er_[r];
        bool carry;
        std::uint32_t result;
        if (left) {
            carry = (v >> (bits - amount)) & 1;
            result = (v << amount) & Mask(bits);
        } else {
            carry = (v >> (amount - 1)) & 1;
            result = v >> amount;
            if (arithmetic && (v & Sign(bits))) result |= Mask(bits) & ~(Mask(bits) >> amount);
        }
        if (bits == 8)
            SetR8(r, static_cast<std::uint8_t>(result));
        else if (bits == 16)
            SetR16(r, static_cast<std::uint16_t>(result));
        else
            er_[r] = result;
        FlagsNZ(result, bits);
        ccr_ = static_cast<std::uint8_t>((ccr_ & ~kC) | (carry ? kC : 0));
    };

    switch (b0) {
        case 0x00:  // nop
            if (b1 != 0x00) return false;
            break;
        case 0x01: {
            if (b1 == 0x80) {  // sleep
                sleeping_ = true;
                break;
            }
            if (b1 != 0x00) return false;
            const std::uint8_t b2 = Fetch8(at + 2), b3 = Fetch8(at + 3);
            switch (b2) {
                case 0x69:  // mov.l @ERs,ERd / ERs,@ERd
                    len = 4;
                    if (b3 & 0x08) return false;
                    if (b3 & 0x80)
                        Write32(er_[(b3 >> 4) & 7], er_[b3 & 7]);
                    else
                        er_[b3 & 7] = Read32(er_[b3 >> 4]);
                    FlagsNZ(er_[b3 & 7], 32);
                    break;
                case 0x6B: {  // mov.l @aa:16 / @aa:32
                    const int form = b3 >> 4;
                    if ((form & 0x5) != 0 || (b3 & 0x08)) return false;
                    const std::uint32_t a = absolute(form & 0x2, 4);
                    if (form & 0x8)
                        Write32(a, er_[b3 & 7]);
                    else
                        er_[b3 & 7] = Read32(a);
                    FlagsNZ(er_[b3 & 7], 32);
                    break;
                }
                case 0x6D:  // mov.l ERs,@-ERd (push.l) / @ERs+,ERd (pop.l)
                    len = 4;
                    if (b3 & 0x08) return false;
                    if (b3 & 0x80) {
                        const int d = (b3 >> 4) & 7, s = b3 & 7;
                        const std::uint32_t v = er_[s];
                        er_[d] -= 4;
                        Write32(er_[d], v);
                        FlagsNZ(v, 32);
                    } else {
                        const int s = b3 >> 4, d = b3 & 7;
                        const std::uint32_t v = Read32(er_[s]);
                        er_[s] += 4;
                        er_[d] = v;
                        FlagsNZ(v, 32);
                    }
                    break;
                case 0x6F: {  // mov.l @(d:16,ERs),ERd / ERs,@(d:16,ERd)
                    len = 6;
                    if (b3 & 0x08) return false;
                    const std::uint32_t a = er_[(b3 >> 4) & 7] + SignExtend16(fetch16(4));
                    if (b3 & 0x80)
                        Write32(a, er_[b3 & 7]);
                    else
                        er_[b3 & 7] = Read32(a);
                    FlagsNZ(er_[b3 & 7], 32);
                    break;
                }
                default: return false;
            }
            break;
        }
        case 0x02:  // stc ccr,Rd
            if (hi != 0) return false;
            SetR8(lo, ccr_);
            break;
        case 0x03:  // ldc Rs,ccr
            if (hi != 0) return false;
            ccr_ = R8(lo);
            break;
        case 0x04: ccr_ |= b1; break;   // orc #imm,ccr
        case 0x05: ccr_ ^= b1; break;   // xorc #imm,ccr
        case 0x06: ccr_ &= b1; break;   // andc #imm,ccr
        case 0x07: ccr_ = b1; break;    // ldc #imm,ccr
        // add (0x08 to 0x0B) and sub (0x18 to 0x1B): the same forms.
        case 0x08: case 0x18: SetR8(lo, static_cast<std::uint8_t>(arith(R8(lo), R8(hi), 8))); break;       // add.b sub.b
        case 0x09: case 0x19: SetR16(lo, static_cast<std::uint16_t>(arith(R16(lo), R16(hi), 16))); break;  // add.w sub.w
        case 0x0A:
        case 0x1A:
            if (hi == 0) {  // inc.b, dec.b
                keep_carry([&] { SetR8(lo, static_cast<std::uint8_t>(arith(R8(lo), 1, 8))); });
            } else if ((b1 & 0x88) == 0x80) {  // add.l, sub.l ERs,ERd
                er_[b1 & 7] = arith(er_[b1 & 7], er_[(b1 >> 4) & 7], 32);
            } else {
                return false;
            }
            break;
        case 0x0B:
        case 0x1B: {
            const std::uint32_t sign = minus ? static_cast<std::uint32_t>(-1) : 1;
            if (hi == 0 && lo < 8) er_[lo] += sign * 1;       // adds, subs #1
            else if (hi == 8 && lo < 8) er_[lo] += sign * 2;  // adds, subs #2
            else if (hi == 9 && lo < 8) er_[lo] += sign * 4;  // adds, subs #4
            else if (hi == 5 || hi == 0xD)                   // inc.w, dec.w #1 and #2
                keep_carry([&] { SetR16(lo, static_cast<std::uint16_t>(arith(R16(lo), hi == 5 ? 1 : 2, 16))); });
            else if ((hi == 7 || hi == 0xF) && lo < 8)       // inc.l, dec.l #1 and #2
                keep_carry([&] { er_[lo] = arith(er_[lo], hi == 7 ? 1 : 2, 32); });
            else
                return false;
            break;
        }
        case 0x0C: SetR8(lo, R8(hi)); FlagsNZ(R8(lo), 8); break;      // mov.b Rs,Rd
        case 0x0D: SetR16(lo, R16(hi)); FlagsNZ(R16(lo), 16); break;  // mov.w Rs,Rd
        case 0x0F:  // mov.l ERs,ERd
            if ((b1 & 0x88) != 0x80) return false;
            er_[b1 & 7] = er_[(b1 >> 4) & 7];
            FlagsNZ(er_[b1 & 7], 32);
            break;
        case 0x10:    // shll, shal (one or two bits)
        case 0x11: {  // shlr, shar
            const int size = hi & 3, arithmetic = hi & 8, two = hi & 4;
            if (size == 2 || (size == 3 && lo >= 8)) return false;
            shift(b0 == 0x10, arithmetic, size == 0 ? 8 : size == 1 ? 16 : 32, two ? 2 : 1, lo);
            break;
        }
        case 0x14: SetR8(lo, R8(lo) | R8(hi)); FlagsNZ(R8(lo), 8); break;  // or.b
        case 0x15: SetR8(lo, R8(lo) ^ R8(hi)); FlagsNZ(R8(lo), 8); break;  // xor.b
        case 0x16: SetR8(lo, R8(lo) & R8(hi)); FlagsNZ(R8(lo), 8); break;  // and.b
        case 0x17:
            switch (hi) {
                case 0x0: SetR8(lo, static_cast<std::uint8_t>(~R8(lo))); FlagsNZ(R8(lo), 8); break;       // not.b
                case 0x1: SetR16(lo, static_cast<std::uint16_t>(~R16(lo))); FlagsNZ(R16(lo), 16); break;  // not.w
                case 0x3:                                                                                 // not.l
                    if (lo >= 8) return false;
                    er_[lo] = ~er_[lo];
                    FlagsNZ(er_[lo], 32);
                    break;
                case 0x5: SetR16(lo, R16(lo) & 0xFF); FlagsNZ(R16(lo), 16); break;  // extu.w
                case 0x7:                                                         // extu.l
                    if (lo >= 8) return false;
                    er_[lo] &= 0xFFFF;
                    FlagsNZ(er_[lo], 32);
                    break;
                case 0x8: SetR8(lo, static_cast<std::uint8_t>(Sub(0, R8(lo), 8))); break;       // neg.b
                case 0x9: SetR16(lo, static_cast<std::uint16_t>(Sub(0, R16(lo), 16))); break;  // neg.w
                case 0xB:                                                                      // neg.l
                    if (lo >= 8) return false;
                    er_[lo] = Sub(0, er_[lo], 32);
                    break;
                case 0xD:  // exts.w
                    SetR16(lo, static_cast<std::uint16_t>(static_cast<std::int8_t>(R16(lo) & 0xFF)));
                    FlagsNZ(R16(lo), 16);
                    break;
                case 0xF:  // exts.l
                    if (lo >= 8) return false;
                    er_[lo] = SignExtend16(static_cast<std::uint16_t>(er_[lo]));
                    FlagsNZ(er_[lo], 32);
                    break;
                default: return false;
            }
            break;
        case 0x1C: Sub(R8(lo), R8(hi), 8); break;     // cmp.b Rs,Rd
        case 0x1D: Sub(R16(lo), R16(hi), 16); break;  // cmp.w Rs,Rd
        case 0x1F:                                    // cmp.l ERs,ERd
            if ((b1 & 0x88) != 0x80) return false;
            Sub(er_[b1 & 7], er_[(b1 >> 4) & 7], 32);
            break;
        case 0x54:  // rts
            if (b1 != 0x70) return false;
            jump(Read32(er_[7]));
            er_[7] += 4;
            break;
        case 0x55: call(at + 2 + static_cast<std::uint32_t>(static_cast<std::int8_t>(b1)), at + 2); break;  // bsr d:8
        case 0x58:  // Bcc d:16
            if (lo != 0) return false;
            len = 4;
            branch(Condition(hi), static_cast<std::int16_t>(fetch16(2)));
            break;
        case 0x59:  // jmp @ERn
            if (lo != 0 || hi >= 8) return false;
            jump(er_[hi]);
            loop = true;
            break;
        case 0x5A:  // jmp @aa:24
            len = 4;
            jump(std::uint32_t{b1} << 16 | fetch16(2));
            loop = true;
            break;
        case 0x5C:  // bsr d:16
            if (b1 != 0) return false;
            len = 4;
            call(at + 4 + SignExtend16(fetch16(2)), at + 4);
            break;
        case 0x5D:  // jsr @ERn
            if (lo != 0 || hi >= 8) return false;
            call(er_[hi], at + 2);
            break;
        case 0x5E:  // jsr @aa:24
            len = 4;
            call(std::uint32_t{b1} << 16 | fetch16(2), at + 4);
            break;
        case 0x64: SetR16(lo, R16(lo) | R16(hi)); FlagsNZ(R16(lo), 16); break;  // or.w
        case 0x65: SetR16(lo, R16(lo) ^ R16(hi)); FlagsNZ(R16(lo), 16); break;  // xor.w
        case 0x66: SetR16(lo, R16(lo) & R16(hi)); FlagsNZ(R16(lo), 16); break;  // and.w
        case 0x68:
        case 0x69:  // mov.b / mov.w @ERs,Rd and Rs,@ERd
            move(b1 & 0x80, b0 == 0x69, er_[(b1 >> 4) & 7]);
            break;
        case 0x6A: {  // mov.b @aa:16 / @aa:32, and bit operations on them (forms 1 and 3)
            if ((hi & 0x4) != 0 || hi == 0x9 || hi == 0xB) return false;
            const std::uint32_t a = absolute(hi & 0x2, 2);
            if (hi == 0x1 || hi == 0x3) {
                if (lo != 0 && lo != 8) return false;
                const std::uint8_t b2 = Fetch8(at + len), b3 = Fetch8(at + len + 1);
                len += 2;
                if ((lo == 0) != (b2 == 0x73) || !bit_op(a, b2, b3)) return false;
            } else if (hi == 0x0 || hi == 0x2) {
                SetR8(lo, Read8(a));
                FlagsNZ(R8(lo), 8);
            } else {
                Write8(a, R8(lo));
                FlagsNZ(R8(lo), 8);
            }
            break;
        }
        case 0x6B: {  // mov.w @aa:16 / @aa:32
            if ((hi & 0x5) != 0) return false;
            const std::uint32_t a = absolute(hi & 0x2, 2);
            if (hi & 8) Write16(a, R16(lo)); else SetR16(lo, Read16(a));
            FlagsNZ(R16(lo), 16);
            break;
        }
        case 0x6C:
        case 0x6D: {  // mov.b / mov.w @ERs+,Rd and Rs,@-ERd (0x6D with ER7: pop.w, push.w)
            const bool word = b0 == 0x6D;
            const int p = (b1 >> 4) & 7;
            const std::uint32_t step = word ? 2 : 1;
            if (b1 & 0x80) {
                er_[p] -= step;
                move(true, word, er_[p]);
            } else {
                move(false, word, er_[p]);
                er_[p] += step;
            }
            break;
        }
        case 0x6E:
        case 0x6F:  // mov.b / mov.w @(d:16,ERs),Rd and Rs,@(d:16,ERd)
            len = 4;
            move(b1 & 0x80, b0 == 0x6F, er_[(b1 >> 4) & 7] + SignExtend16(fetch16(2)));
            break;
        case 0x70: case 0x71: case 0x72: case 0x73:  // bset bnot bclr btst #imm,Rd
            if (hi & 8) return false;
            bit_reg(b0, hi, lo);
            break;
        case 0x79: {  // word operations with #imm:16
            len = 4;
            const std::uint16_t imm = fetch16(2);
            switch (hi) {
                case 0: SetR16(lo, imm); FlagsNZ(imm, 16); break;
                case 1: SetR16(lo, static_cast<std::uint16_t>(Add(R16(lo), imm, 16))); break;
                case 2: Sub(R16(lo), imm, 16); break;
                case 3: SetR16(lo, static_cast<std::uint16_t>(Sub(R16(lo), imm, 16))); break;
                case 4: SetR16(lo, R16(lo) | imm); FlagsNZ(R16(lo), 16); break;
                case 5: SetR16(lo, R16(lo) ^ imm); FlagsNZ(R16(lo), 16); break;
                case 6: SetR16(lo, R16(lo) & imm); FlagsNZ(R16(lo), 16); break;
                default: return false;
            }
            break;
        }
        case 0x7A: {  // long operations with #imm:32
            if (lo >= 8) return false;
            len = 6;
            const std::uint32_t imm = fetch32(2);
            switch (hi) {
                case 0: er_[lo] = imm; FlagsNZ(imm, 32); break;
                case 1: er_[lo] = Add(er_[lo], imm, 32); break;
                case 2: Sub(er_[lo], imm, 32); break;
                case 3: er_[lo] = Sub(er_[lo], imm, 32); break;
                case 4: er_[lo] |= imm; FlagsNZ(er_[lo], 32); break;
                case 5: er_[lo] ^= imm; FlagsNZ(er_[lo], 32); break;
                case 6: er_[lo] &= imm; FlagsNZ(er_[lo], 32); break;
                default: return false;
            }
            break;
        }
        case 0x7C:
        case 0x7D: {  // bit operations on @ERd: btst (0x7C) and bset, bnot, bclr (0x7D)
            if ((b1 & 0x8F) != 0) return false;
            len = 4;
            const std::uint8_t b2 = Fetch8(at + 2);
            if ((b0 == 0x7C) != (b2 == 0x73) || !bit_op(er_[(b1 >> 4) & 7], b2, Fetch8(at + 3))) return false;
            break;
        }
        case 0x7E:
        case 0x7F: {  // bit operations on @aa:8
            len = 4;
            const std::uint8_t b2 = Fetch8(at + 2);
            if ((b0 == 0x7E) != (b2 == 0x73) || !bit_op(kShortPage | b1, b2, Fetch8(at + 3))) return false;
            break;
        }
        default:
            if (b0 >= 0x20 && b0 <= 0x2F) {  // mov.b @aa:8,Rd
                SetR8(b0 & 15, Read8(kShortPage | b1));
                FlagsNZ(R8(b0 & 15), 8);
            } else if (b0 >= 0x30 && b0 <= 0x3F) {  // mov.b Rs,@aa:8
                Write8(kShortPage | b1, R8(b0 & 15));
                FlagsNZ(R8(b0 & 15), 8);
            } else if (b0 >= 0x40 && b0 <= 0x4F) {  // Bcc d:8
                branch(Condition(b0 & 15), static_cast<std::int8_t>(b1));
            } else if (b0 >= 0x80) {  // byte operations with #imm:8
                const int r = b0 & 15;
                switch (b0 >> 4) {
                    case 0x8: SetR8(r, static_cast<std::uint8_t>(Add(R8(r), b1, 8))); break;  // add.b
                    case 0xA: Sub(R8(r), b1, 8); break;                                        // cmp.b
                    case 0xC: SetR8(r, R8(r) | b1); FlagsNZ(R8(r), 8); break;                 // or.b
                    case 0xD: SetR8(r, R8(r) ^ b1); FlagsNZ(R8(r), 8); break;                 // xor.b
                    case 0xE: SetR8(r, R8(r) & b1); FlagsNZ(R8(r), 8); break;                 // and.b
                    case 0xF: SetR8(r, b1); FlagsNZ(b1, 8); break;                            // mov.b
                    default: return false;                                                    // addx, subx
                }
            } else {
                return false;
            }
    }
    if (stopped_) return true;
    // The instruction words, the data accesses, and a refill after a jump.
    states_ += static_cast<States>(len / 2) + step_states_ + (jumped ? 1 : 0);
    pc_ = (jumped ? target : at + static_cast<std::uint32_t>(len)) & kAddressMask & ~1u;
    if (loop && pc_ <= at) LoopHead(pc_);
    return true;
}

}  // namespace amplifier
