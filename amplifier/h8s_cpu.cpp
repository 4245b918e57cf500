// The H8S core of the chip (h8s_chip.h): registers, flags and the
// instructions a program for these CPUs uses, as the table of encodings
// (h8s_encodings.h) with their handlers: moves in every size and the common
// addressing modes, arithmetic and logic with registers and immediates,
// shifts, bit operations on registers and memory, branches, jumps, calls,
// CCR operations and sleep. Anything else stops the CPU.
#include <cstdio>
#include <cstring>
#include <span>

#include "amplifier/h8s_chip.h"
#include "amplifier/h8s_encodings.h"

namespace amplifier {

namespace {

// Executes H8S instructions for the chip. Step reads the bytes at pc_, finds their row of
// kEncodings through decoder_, and calls that row's handler in Instructions. The handler takes its
// operands from the bytes and updates er_, ccr_ and memory, and it reports any transfer of control
// through the Executing record (jumped, target, loop). Step then charges states and sets pc_.
// Execute repeats Step until the state limit, a device change, sleep, stop or idle, and stalls the
// chip on bytes that no row matches; kC to kN are the CCR bit masks every flag helper uses.
constexpr std::uint8_t kC = 0x01, kV = 0x02, kZ = 0x04, kN = 0x08;
// Addresses are 24 bits wide. Jump, Branch, Call and Step cut every computed target with this
// mask, so a sum that passes 0xFFFFFF wraps to the bottom of the space.
constexpr std::uint32_t kAddressMask = 0xFFFFFF;
// OR-ing an 8-bit operand into this gives an address from 0xFFFF00 to 0xFFFFFF; for example,
// operand 0x3A reaches 0xFFFF3A.
constexpr std::uint32_t kShortPage = 0xFFFF00;  // @aa:8 addresses this page
// The longest instruction in bytes. Step copies this many bytes from RAM at once and uses it to
// bound its fetch loops.
constexpr int kMaxLength = h8s::kMaxLength;

// Returns a mask of the low `bits` bits. The value 32 is handled apart because 1u << 32 is
// undefined in C++; for example, Mask(8) is 0xFF.
std::uint32_t Mask(int bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
// Returns the sign bit of a value `bits` wide; for example, Sign(16) is 0x8000.
std::uint32_t Sign(int bits) { return 1u << (bits - 1); }
// Sign-extends through int16_t, so 0xFFFE becomes 0xFFFFFFFE. Added to an address, that value
// subtracts 2.
std::uint32_t SignExtend16(std::uint16_t v) { return static_cast<std::uint32_t>(static_cast<std::int16_t>(v)); }

}  // namespace

// ---- Registers ----
// R0 to R7 are the low words of ER0 to ER7, E0 to E7 (8 to 15 here) their
// high words; R0H to R7H (0 to 7) and R0L to R7L (8 to 15) the bytes of R0 to R7.

inline std::uint8_t H8sChip::R8(int n) const {
    // Byte registers 0 to 7 are bits 8 to 15 of ER0 to ER7, and 8 to 15 are bits 0 to 7. For
    // example, n = 9 reads the low byte of ER1, so n must be 0 to 15.
    return n < 8 ? static_cast<std::uint8_t>(er_[n] >> 8) : static_cast<std::uint8_t>(er_[n - 8]);
}

// Replaces only the addressed byte and keeps the other 24 bits of the long register.
inline void H8sChip::SetR8(int n, std::uint8_t v) {
    if (n < 8)
        er_[n] = (er_[n] & 0xFFFF00FFu) | (std::uint32_t{v} << 8);
    else
        er_[n - 8] = (er_[n - 8] & 0xFFFFFF00u) | v;
}

// n from 0 to 7 gives the low word of ERn, and 8 to 15 gives the high word of ER(n-8); for
// example, n = 12 returns bits 16 to 31 of ER4.
inline std::uint16_t H8sChip::R16(int n) const {
    return n < 8 ? static_cast<std::uint16_t>(er_[n]) : static_cast<std::uint16_t>(er_[n - 8] >> 16);
}

// Keeps the other half of the long register, so writing R3 leaves E3 as it was.
inline void H8sChip::SetR16(int n, std::uint16_t v) {
    if (n < 8)
        er_[n] = (er_[n] & 0xFFFF0000u) | v;
    else
        er_[n - 8] = (er_[n - 8] & 0x0000FFFFu) | (std::uint32_t{v} << 16);
}

// Sets N and Z from the value cut to `bits` and clears V. C is left alone, so Add, Sub and Shift
// set C themselves afterwards.
inline void H8sChip::FlagsNZ(std::uint32_t value, int bits) {
    value &= Mask(bits);
    ccr_ &= static_cast<std::uint8_t>(~(kN | kZ | kV));
    if (value == 0) ccr_ |= kZ;
    if (value & Sign(bits)) ccr_ |= kN;
}

// Computes a minus b at width `bits`. C is the borrow and is set when b is greater than a as
// unsigned values. V is set when the operands differ in sign and the result's sign differs from
// a's. For 8 bits, 0x80 - 0x01 = 0x7F sets V, and 0x00 - 0x01 = 0xFF sets C and N.
inline std::uint32_t H8sChip::Sub(std::uint32_t a, std::uint32_t b, int bits) {
    a &= Mask(bits);
    b &= Mask(bits);
    const std::uint32_t r = (a - b) & Mask(bits);
    FlagsNZ(r, bits);
    ccr_ &= static_cast<std::uint8_t>(~kC);
    if (b > a) ccr_ |= kC;
    if ((a ^ b) & (a ^ r) & Sign(bits)) ccr_ |= kV;
    return r;
}

// Adds in 64 bits so that the carry out of two 32-bit operands stays visible. C is set when the
// sum exceeds the mask. V is set when both operands share a sign that the result lacks. For 8
// bits, 0x7F + 0x01 = 0x80 sets V and N, and 0xFF + 0x01 = 0x00 sets C and Z.
inline std::uint32_t H8sChip::Add(std::uint32_t a, std::uint32_t b, int bits) {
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

// Maps the 4-bit condition field of a branch to its test on the current CCR. Any value not listed,
// 0xF included, is taken as ble.
inline bool H8sChip::Condition(int cond) const {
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
        // The signed tests use N == V, because after a compare N xor V gives the sign of the true
        // difference, overflow included.
        case 0xC: return n == v;         // bge
        case 0xD: return n != v;         // blt
        case 0xE: return !z && n == v;   // bgt
        default: return z || n != v;     // ble
    }
}

// ---- Instructions ----
// Each handler executes the rows of the table below that name it; the row's
// pattern has already checked every fixed bit, so a handler only takes its
// operands from the bytes.

struct H8sChip::Instructions {
    using X = h8s::Executing;

    // Hi and Lo split the second byte into its two nibbles, which most register forms use as
    // source and destination.
    static int Hi(const X& x) { return x.b[1] >> 4; }
    static int Lo(const X& x) { return x.b[1] & 15; }
    // Fields are big-endian: Word takes b[at] as its high byte, and Long joins two Words, so bytes
    // 12 34 56 78 give 0x12345678.
    static std::uint16_t Word(const X& x, int at) { return static_cast<std::uint16_t>(x.b[at] << 8 | x.b[at + 1]); }
    static std::uint32_t Long(const X& x, int at) { return std::uint32_t{Word(x, at)} << 16 | Word(x, at + 2); }
    // Bit 4 of the first byte separates the two, as in the opcode pairs 08/18 and 0B/1B of the
    // table.
    static bool Minus(const X& x) { return x.b[0] & 0x10; }  // sub, dec, subs rather than add, inc, adds
    // The address of an @aa:16 (`wide` false) or @aa:32 operand at `at`.
    static std::uint32_t Absolute(const X& x, bool wide, int at) {
        // A 16-bit absolute is sign-extended, so 0xFF00 yields 0xFFFFFF00 rather than 0x0000FF00.
        return wide ? Long(x, at) : SignExtend16(Word(x, at));
    }

    // Records the target for Step to load into pc_. The address is cut to 24 bits here, and Step
    // also clears bit 0.
    static void Jump(X& x, std::uint32_t to) {
        x.jumped = true;
        x.target = to & kAddressMask;
    }
    // Lowers ER7 by 4, writes the return address there as a long word, then jumps. Rts undoes
    // these steps in reverse order.
    static void Call(H8sChip& c, X& x, std::uint32_t to, std::uint32_t ret) {
        c.er_[7] -= 4;
        c.Write32(c.er_[7], ret & kAddressMask);
        Jump(x, to);
    }
    // An untaken branch leaves x unchanged, so Step falls through. The displacement counts from
    // the end of the instruction: a 2-byte branch at 0x1000 with disp -2 targets 0x1000 itself.
    // Setting loop lets Step pass a backward target to LoopHead.
    static void Branch(X& x, bool taken, std::int32_t disp) {
        if (!taken) return;
        x.jumped = true;
        x.loop = true;
        x.target = (x.at + static_cast<std::uint32_t>(x.len) + static_cast<std::uint32_t>(disp)) & kAddressMask;
    }
    // mov.b / mov.w between register `r` and memory at `a`.
    static void Move(H8sChip& c, bool store, bool word, int r, std::uint32_t a) {
        // `store` and `word` choose direction and size. The flags always come from the register
        // after the transfer, so a load sets N and Z from the loaded value and a store from the
        // stored one.
        if (store) {
            if (word) c.Write16(a, c.R16(r)); else c.Write8(a, c.R8(r));
        } else {
            if (word) c.SetR16(r, c.Read16(a)); else c.SetR8(r, c.Read8(a));
        }
        c.FlagsNZ(word ? c.R16(r) : c.R8(r), word ? 16 : 8);
    }
    // Z becomes the inverse of the tested bit, as btst needs, and every other CCR bit is kept.
    static void SetZFromBit(H8sChip& c, std::uint8_t value, int bit) {
        c.ccr_ = static_cast<std::uint8_t>((c.ccr_ & ~kZ) | ((value >> bit) & 1 ? 0 : kZ));
    }
    // Bit operation `op` (0x70 bset, 0x71 bnot, 0x72 bclr, 0x73 btst) on the byte at `a`.
    static void BitMemory(H8sChip& c, std::uint8_t op, int bit, std::uint32_t a) {
        // Every operation reads the byte first, and btst writes nothing back. The bit must be 0 to
        // 7 for the change to stay within the byte.
        const std::uint8_t value = c.Read8(a);
        switch (op) {
            case 0x70: c.Write8(a, static_cast<std::uint8_t>(value | 1 << bit)); break;
            case 0x71: c.Write8(a, static_cast<std::uint8_t>(value ^ 1 << bit)); break;
            case 0x72: c.Write8(a, static_cast<std::uint8_t>(value & ~(1 << bit))); break;
            default: SetZFromBit(c, value, bit); break;
        }
    }
    // Runs op and then puts back the C it had before, for inc and dec, which change N, Z and V but
    // not C.
    template <typename Op>
    static void KeepCarry(H8sChip& c, Op op) {
        const std::uint8_t carry = c.ccr_ & kC;
        op();
        c.ccr_ = static_cast<std::uint8_t>((c.ccr_ & ~kC) | carry);
    }
    // Picks Sub or Add from the opcode's minus bit, so one handler serves both rows of a pair.
    static std::uint32_t Arith(H8sChip& c, const X& x, std::uint32_t a, std::uint32_t b, int bits) {
        return Minus(x) ? c.Sub(a, b, bits) : c.Add(a, b, bits);
    }
    // These three store a result and set N and Z from it, clearing V and keeping C, as moves and
    // logic operations need.
    static void SetR8NZ(H8sChip& c, int r, std::uint8_t v) {
        c.SetR8(r, v);
        c.FlagsNZ(v, 8);
    }
    static void SetR16NZ(H8sChip& c, int r, std::uint16_t v) {
        c.SetR16(r, v);
        c.FlagsNZ(v, 16);
    }
    static void SetERNZ(H8sChip& c, int r, std::uint32_t v) {
        c.er_[r] = v;
        c.FlagsNZ(v, 32);
    }

    // -- Moves --
    static void MovB(H8sChip& c, X& x) { SetR8NZ(c, Lo(x), c.R8(Hi(x))); }
    // As in mov.b, the source is in the high nibble and the destination in the low. mov.l uses
    // only the low three bits of each nibble, since there are eight long registers.
    static void MovW(H8sChip& c, X& x) { SetR16NZ(c, Lo(x), c.R16(Hi(x))); }
    static void MovL(H8sChip& c, X& x) { SetERNZ(c, x.b[1] & 7, c.er_[(x.b[1] >> 4) & 7]); }
    // The 8-bit immediate forms hold the register in the low nibble of the first byte and the
    // value in the second byte.
    static void MovImmB(H8sChip& c, X& x) { SetR8NZ(c, x.b[0] & 15, x.b[1]); }
    static void MovImmW(H8sChip& c, X& x) { SetR16NZ(c, Lo(x), Word(x, 2)); }
    static void MovImmL(H8sChip& c, X& x) { SetERNZ(c, Lo(x), Long(x, 2)); }
    // The second byte is the low byte of an address in kShortPage.
    static void MovLoadAbs8(H8sChip& c, X& x) { SetR8NZ(c, x.b[0] & 15, c.Read8(kShortPage | x.b[1])); }
    // The flags come from the stored register, as for every store.
    static void MovStoreAbs8(H8sChip& c, X& x) {
        c.Write8(kShortPage | x.b[1], c.R8(x.b[0] & 15));
        c.FlagsNZ(c.R8(x.b[0] & 15), 8);
    }
    // mov.b / mov.w @ERs,Rd and Rs,@ERd
    static void MovInd(H8sChip& c, X& x) { Move(c, x.b[1] & 0x80, x.b[0] == 0x69, Lo(x), c.er_[(x.b[1] >> 4) & 7]); }
    // mov.b / mov.w @ERs+,Rd and Rs,@-ERd (with ER7: pop.w, push.w)
    static void MovPostIncPreDec(H8sChip& c, X& x) {
        // Bit 7 of the second byte selects a store with pre-decrement; without it the form is a
        // load with post-increment. Word accesses move the pointer by 2 and byte accesses by 1.
        const bool word = x.b[0] == 0x6D;
        const int p = (x.b[1] >> 4) & 7;
        const std::uint32_t step = word ? 2 : 1;
        if (x.b[1] & 0x80) {
            // The pointer drops before the write, so a push.w with ER7 = 0xFFFF00 writes its word
            // at 0xFFFEFE.
            c.er_[p] -= step;
            Move(c, true, word, Lo(x), c.er_[p]);
        } else {
            // The load uses the old pointer, and the pointer advances only after the move.
            Move(c, false, word, Lo(x), c.er_[p]);
            c.er_[p] += step;
        }
    }
    // mov.b / mov.w @(d:16,ERs),Rd and Rs,@(d:16,ERd)
    static void MovDisp16(H8sChip& c, X& x) {
        // The address is the base register plus the sign-extended displacement in bytes 2 and 3,
        // so 0xFFFC means minus 4.
        Move(c, x.b[1] & 0x80, x.b[0] == 0x6F, Lo(x), c.er_[(x.b[1] >> 4) & 7] + SignExtend16(Word(x, 2)));
    }
    // mov.b / mov.w @aa:16, @aa:32 both ways
    static void MovAbs(H8sChip& c, X& x) {
        // In the second byte's high nibble, bit 3 marks a store and bit 1 a 32-bit address. The
        // absolute field always starts at byte 2.
        Move(c, Hi(x) & 8, x.b[0] == 0x6B, Lo(x), Absolute(x, Hi(x) & 2, 2));
    }
    // mov.l @ERs,ERd / ERs,@ERd
    static void MovLInd(H8sChip& c, X& x) {
        // The first two bytes are a prefix, and the fourth byte holds both registers: the pointer
        // in the high nibble and the data register in the low. Bit 7 marks a store.
        const std::uint8_t b3 = x.b[3];
        if (b3 & 0x80)
            c.Write32(c.er_[(b3 >> 4) & 7], c.er_[b3 & 7]);
        else
            c.er_[b3 & 7] = c.Read32(c.er_[b3 >> 4]);
        c.FlagsNZ(c.er_[b3 & 7], 32);
    }
    // mov.l @aa:16 / @aa:32 both ways
    static void MovLAbs(H8sChip& c, X& x) {
        // Same layout as MovAbs moved two bytes later by the prefix. Bit 3 of the form nibble is a
        // store and bit 1 a 32-bit address, which starts at byte 4.
        const int form = x.b[3] >> 4, r = x.b[3] & 7;
        const std::uint32_t a = Absolute(x, form & 0x2, 4);
        if (form & 0x8)
            c.Write32(a, c.er_[r]);
        else
            c.er_[r] = c.Read32(a);
        c.FlagsNZ(c.er_[r], 32);
    }
    // mov.l ERs,@-ERd (push.l) / @ERs+,ERd (pop.l)
    static void MovLPostIncPreDec(H8sChip& c, X& x) {
        const std::uint8_t b3 = x.b[3];
        // The push reads its value before the pointer moves, so pushing the pointer register
        // itself stores its old value.
        if (b3 & 0x80) {
            const int d = (b3 >> 4) & 7, s = b3 & 7;
            const std::uint32_t v = c.er_[s];
            c.er_[d] -= 4;
            c.Write32(c.er_[d], v);
            c.FlagsNZ(v, 32);
        } else {
            // The pop reads at the pointer, then advances the pointer, then writes the
            // destination. When destination and pointer are the same register, the loaded value is
            // what remains.
            const int s = b3 >> 4, d = b3 & 7;
            const std::uint32_t v = c.Read32(c.er_[s]);
            c.er_[s] += 4;
            c.er_[d] = v;
            c.FlagsNZ(v, 32);
        }
    }
    // mov.l @(d:16,ERs),ERd / ERs,@(d:16,ERd)
    static void MovLDisp16(H8sChip& c, X& x) {
        const std::uint8_t b3 = x.b[3];
        // The displacement is in bytes 4 and 5, after the prefix and the register byte.
        const std::uint32_t a = c.er_[(b3 >> 4) & 7] + SignExtend16(Word(x, 4));
        if (b3 & 0x80)
            c.Write32(a, c.er_[b3 & 7]);
        else
            c.er_[b3 & 7] = c.Read32(a);
        c.FlagsNZ(c.er_[b3 & 7], 32);
    }

    // -- Arithmetic: add and sub (and inc, dec, adds, subs) share their forms --
    static void AddSubB(H8sChip& c, X& x) {
        // Rd is both the first operand and the destination, so sub computes Rd minus Rs.
        c.SetR8(Lo(x), static_cast<std::uint8_t>(Arith(c, x, c.R8(Lo(x)), c.R8(Hi(x)), 8)));
    }
    static void AddSubW(H8sChip& c, X& x) {
        c.SetR16(Lo(x), static_cast<std::uint16_t>(Arith(c, x, c.R16(Lo(x)), c.R16(Hi(x)), 16)));
    }
    static void AddSubL(H8sChip& c, X& x) {
        c.er_[x.b[1] & 7] = Arith(c, x, c.er_[x.b[1] & 7], c.er_[(x.b[1] >> 4) & 7], 32);
    }
    static void AddImmB(H8sChip& c, X& x) {
        const int r = x.b[0] & 15;
        c.SetR8(r, static_cast<std::uint8_t>(c.Add(c.R8(r), x.b[1], 8)));
    }
    static void AddImmW(H8sChip& c, X& x) {
        c.SetR16(Lo(x), static_cast<std::uint16_t>(c.Add(c.R16(Lo(x)), Word(x, 2), 16)));
    }
    // The word and long immediate forms have separate add and sub handlers, each calling Add or
    // Sub directly instead of through Arith.
    static void SubImmW(H8sChip& c, X& x) {
        c.SetR16(Lo(x), static_cast<std::uint16_t>(c.Sub(c.R16(Lo(x)), Word(x, 2), 16)));
    }
    static void AddImmL(H8sChip& c, X& x) { c.er_[Lo(x)] = c.Add(c.er_[Lo(x)], Long(x, 2), 32); }
    static void SubImmL(H8sChip& c, X& x) { c.er_[Lo(x)] = c.Sub(c.er_[Lo(x)], Long(x, 2), 32); }
    static void IncDecB(H8sChip& c, X& x) {
        // KeepCarry keeps C through inc and dec. For example, dec.b on 0x00 gives 0xFF with N set
        // and C unchanged.
        KeepCarry(c, [&] { c.SetR8(Lo(x), static_cast<std::uint8_t>(Arith(c, x, c.R8(Lo(x)), 1, 8))); });
    }
    static void IncDecW(H8sChip& c, X& x) {
        // Nibble 5 selects a step of 1 and the other rows for this handler a step of 2; IncDecL
        // makes the same choice with 7.
        const std::uint32_t by = Hi(x) == 5 ? 1 : 2;
        KeepCarry(c, [&] { c.SetR16(Lo(x), static_cast<std::uint16_t>(Arith(c, x, c.R16(Lo(x)), by, 16))); });
    }
    static void IncDecL(H8sChip& c, X& x) {
        const std::uint32_t by = Hi(x) == 7 ? 1 : 2;
        KeepCarry(c, [&] { c.er_[Lo(x)] = Arith(c, x, c.er_[Lo(x)], by, 32); });
    }
    // adds, subs #1, #2, #4: no flags
    static void AddsSubs(H8sChip& c, X& x) {
        // Hi 0 selects #1, 8 selects #2, and anything else selects #4. For subs, multiplying by
        // all ones negates the step in two's complement, so subs #4 adds 0xFFFFFFFC. ccr_ is never
        // changed.
        const std::uint32_t by = Hi(x) == 0 ? 1 : Hi(x) == 8 ? 2 : 4;
        c.er_[Lo(x)] += Minus(x) ? static_cast<std::uint32_t>(-1) * by : by;
    }
    // Compares subtract without storing the result, so only the flags remain for a following
    // branch.
    static void CmpB(H8sChip& c, X& x) { c.Sub(c.R8(Lo(x)), c.R8(Hi(x)), 8); }
    static void CmpW(H8sChip& c, X& x) { c.Sub(c.R16(Lo(x)), c.R16(Hi(x)), 16); }
    static void CmpL(H8sChip& c, X& x) { c.Sub(c.er_[x.b[1] & 7], c.er_[(x.b[1] >> 4) & 7], 32); }
    static void CmpImmB(H8sChip& c, X& x) { c.Sub(c.R8(x.b[0] & 15), x.b[1], 8); }
    static void CmpImmW(H8sChip& c, X& x) { c.Sub(c.R16(Lo(x)), Word(x, 2), 16); }
    static void CmpImmL(H8sChip& c, X& x) { c.Sub(c.er_[Lo(x)], Long(x, 2), 32); }
    // Negation is 0 minus the register. At 8 bits, 0x80 negates to 0x80 with V and C set, and any
    // nonzero value sets C.
    static void NegB(H8sChip& c, X& x) { c.SetR8(Lo(x), static_cast<std::uint8_t>(c.Sub(0, c.R8(Lo(x)), 8))); }
    static void NegW(H8sChip& c, X& x) { c.SetR16(Lo(x), static_cast<std::uint16_t>(c.Sub(0, c.R16(Lo(x)), 16))); }
    static void NegL(H8sChip& c, X& x) { c.er_[Lo(x)] = c.Sub(0, c.er_[Lo(x)], 32); }
    // extu keeps only the low half of the operand size: extu.w keeps the low byte of Rd, and
    // extu.l keeps the low word of ERd. N always ends up clear.
    static void ExtuW(H8sChip& c, X& x) { SetR16NZ(c, Lo(x), c.R16(Lo(x)) & 0xFF); }
    static void ExtuL(H8sChip& c, X& x) { SetERNZ(c, Lo(x), c.er_[Lo(x)] & 0xFFFF); }
    // Copies bit 7 into bits 8 to 15 through int8_t, so 0x1280 becomes 0xFF80.
    static void ExtsW(H8sChip& c, X& x) {
        SetR16NZ(c, Lo(x), static_cast<std::uint16_t>(static_cast<std::int8_t>(c.R16(Lo(x)) & 0xFF)));
    }
    // Copies bit 15 into the upper word, so 0x00008001 becomes 0xFFFF8001.
    static void ExtsL(H8sChip& c, X& x) {
        SetERNZ(c, Lo(x), SignExtend16(static_cast<std::uint16_t>(c.er_[Lo(x)])));
    }

    // -- Logic --
    static void OrB(H8sChip& c, X& x) { SetR8NZ(c, Lo(x), c.R8(Lo(x)) | c.R8(Hi(x))); }
    // The logic operations store their result and set N and Z with V cleared, keeping C.
    static void XorB(H8sChip& c, X& x) { SetR8NZ(c, Lo(x), c.R8(Lo(x)) ^ c.R8(Hi(x))); }
    static void AndB(H8sChip& c, X& x) { SetR8NZ(c, Lo(x), c.R8(Lo(x)) & c.R8(Hi(x))); }
    static void OrW(H8sChip& c, X& x) { SetR16NZ(c, Lo(x), c.R16(Lo(x)) | c.R16(Hi(x))); }
    static void XorW(H8sChip& c, X& x) { SetR16NZ(c, Lo(x), c.R16(Lo(x)) ^ c.R16(Hi(x))); }
    static void AndW(H8sChip& c, X& x) { SetR16NZ(c, Lo(x), c.R16(Lo(x)) & c.R16(Hi(x))); }
    // The immediate byte forms use the low nibble of the first byte as the register, as MovImmB
    // does.
    static void OrImmB(H8sChip& c, X& x) { SetR8NZ(c, x.b[0] & 15, c.R8(x.b[0] & 15) | x.b[1]); }
    static void XorImmB(H8sChip& c, X& x) { SetR8NZ(c, x.b[0] & 15, c.R8(x.b[0] & 15) ^ x.b[1]); }
    static void AndImmB(H8sChip& c, X& x) { SetR8NZ(c, x.b[0] & 15, c.R8(x.b[0] & 15) & x.b[1]); }
    static void OrImmW(H8sChip& c, X& x) { SetR16NZ(c, Lo(x), c.R16(Lo(x)) | Word(x, 2)); }
    static void XorImmW(H8sChip& c, X& x) { SetR16NZ(c, Lo(x), c.R16(Lo(x)) ^ Word(x, 2)); }
    static void AndImmW(H8sChip& c, X& x) { SetR16NZ(c, Lo(x), c.R16(Lo(x)) & Word(x, 2)); }
    static void OrImmL(H8sChip& c, X& x) { SetERNZ(c, Lo(x), c.er_[Lo(x)] | Long(x, 2)); }
    static void XorImmL(H8sChip& c, X& x) { SetERNZ(c, Lo(x), c.er_[Lo(x)] ^ Long(x, 2)); }
    static void AndImmL(H8sChip& c, X& x) { SetERNZ(c, Lo(x), c.er_[Lo(x)] & Long(x, 2)); }
    // not inverts only within the operand size, so .b and .w keep the rest of the long register.
    static void NotB(H8sChip& c, X& x) { SetR8NZ(c, Lo(x), static_cast<std::uint8_t>(~c.R8(Lo(x)))); }
    static void NotW(H8sChip& c, X& x) { SetR16NZ(c, Lo(x), static_cast<std::uint16_t>(~c.R16(Lo(x)))); }
    static void NotL(H8sChip& c, X& x) { SetERNZ(c, Lo(x), ~c.er_[Lo(x)]); }

    // shll, shal (0x10), shlr, shar (0x11): nibble 2 holds arithmetic (8),
    // two bits (4) and the size (0 byte, 1 word, 3 long).
    static void Shift(H8sChip& c, X& x) {
        // Any size other than 0 or 1 is taken as 32 bits. The shift count is 2 when nibble bit 4
        // is set and 1 otherwise.
        const int size = Hi(x) & 3, r = Lo(x);
        const int bits = size == 0 ? 8 : size == 1 ? 16 : 32, amount = Hi(x) & 4 ? 2 : 1;
        const std::uint32_t v = bits == 8 ? c.R8(r) : bits == 16 ? c.R16(r) : c.er_[r];
        bool carry;
        std::uint32_t result;
        if (x.b[0] == 0x10) {
            // A left shift puts the last bit shifted out into C. For example, shll.b #2 of 0x40
            // moves bit 6 into C and leaves 0x00 with Z set.
            carry = (v >> (bits - amount)) & 1;
            result = (v << amount) & Mask(bits);
        } else {
            // A right shift puts the lowest bit shifted out into C. shar refills the vacated top
            // bits with copies of the sign, so shar.b #2 of 0x81 gives 0xE0 with C clear.
            carry = (v >> (amount - 1)) & 1;
            result = v >> amount;
            if ((Hi(x) & 8) && (v & Sign(bits))) result |= Mask(bits) & ~(Mask(bits) >> amount);
        }
        if (bits == 8)
            c.SetR8(r, static_cast<std::uint8_t>(result));
        else if (bits == 16)
            c.SetR16(r, static_cast<std::uint16_t>(result));
        else
            c.er_[r] = result;
        // FlagsNZ clears V, so shal leaves V at 0 here. C is set last because FlagsNZ keeps the
        // old C.
        c.FlagsNZ(result, bits);
        c.ccr_ = static_cast<std::uint8_t>((c.ccr_ & ~kC) | (carry ? kC : 0));
    }

    // -- Bits: bset, bnot, bclr, btst (0x70 to 0x73) --
    static void BitRegister(H8sChip& c, X& x) {
        // The bit number comes from the high nibble and the byte register from the low nibble. The
        // opcode byte selects the operation, as in BitMemory.
        const int bit = Hi(x), r = Lo(x);
        const std::uint8_t value = c.R8(r);
        switch (x.b[0]) {
            case 0x70: c.SetR8(r, static_cast<std::uint8_t>(value | 1 << bit)); break;
            case 0x71: c.SetR8(r, static_cast<std::uint8_t>(value ^ 1 << bit)); break;
            case 0x72: c.SetR8(r, static_cast<std::uint8_t>(value & ~(1 << bit))); break;
            default: SetZFromBit(c, value, bit); break;
        }
    }
    // The pointer register is in the high nibble of byte 1, the operation in byte 2, and the bit
    // number in the high nibble of byte 3.
    static void BitInd(H8sChip& c, X& x) { BitMemory(c, x.b[2], x.b[3] >> 4, c.er_[(x.b[1] >> 4) & 7]); }
    // Byte 1 is the low byte of an address in kShortPage, as in MovLoadAbs8.
    static void BitAbs8(H8sChip& c, X& x) { BitMemory(c, x.b[2], x.b[3] >> 4, kShortPage | x.b[1]); }
    // @aa:16 and @aa:32: the operation in the last two bytes
    static void BitAbs(H8sChip& c, X& x) {
        // The absolute field is 2 or 4 bytes long, so the operation and bit number are found from
        // len rather than at fixed offsets. The address width comes from bit 1 of Hi(x), as in
        // MovAbs.
        BitMemory(c, x.b[x.len - 2], x.b[x.len - 1] >> 4, Absolute(x, Hi(x) & 2, 2));
    }

    // -- Flow --
    static void Bcc8(H8sChip& c, X& x) { Branch(x, c.Condition(x.b[0] & 15), static_cast<std::int8_t>(x.b[1])); }
    // The d:16 form takes its condition from the high nibble of byte 1 and its displacement from
    // bytes 2 and 3. The d:8 form takes its condition from the low nibble of byte 0.
    static void Bcc16(H8sChip& c, X& x) { Branch(x, c.Condition(Hi(x)), static_cast<std::int16_t>(Word(x, 2))); }
    static void Bsr8(H8sChip& c, X& x) {
        // Target and return address both count from the end of the 2-byte instruction. A bsr at
        // 0x1000 with displacement byte 0x10 calls 0x1012 and pushes 0x1002.
        Call(c, x, x.at + 2 + static_cast<std::uint32_t>(static_cast<std::int8_t>(x.b[1])), x.at + 2);
    }
    // Same as Bsr8 for the 4-byte form, with a sign-extended 16-bit displacement.
    static void Bsr16(H8sChip& c, X& x) { Call(c, x, x.at + 4 + SignExtend16(Word(x, 2)), x.at + 4); }
    // jmp sets loop so that a backward jump is reported like a backward branch. Calls and rts
    // leave loop unset.
    static void JmpInd(H8sChip& c, X& x) {
        Jump(x, c.er_[Hi(x)]);
        x.loop = true;
    }
    static void JmpAbs(H8sChip&, X& x) {
        // The 24-bit target is byte 1 followed by bytes 2 and 3.
        Jump(x, std::uint32_t{x.b[1]} << 16 | Word(x, 2));
        x.loop = true;
    }
    // jsr @ERn is 2 bytes long and jsr @aa:24 is 4, and each pushes the address that follows it.
    static void JsrInd(H8sChip& c, X& x) { Call(c, x, c.er_[Hi(x)], x.at + 2); }
    static void JsrAbs(H8sChip& c, X& x) { Call(c, x, std::uint32_t{x.b[1]} << 16 | Word(x, 2), x.at + 4); }
    static void Rts(H8sChip& c, X& x) {
        // Reads the return address before raising ER7, the reverse of Call's order. Jump drops the
        // top byte of the loaded long word.
        Jump(x, c.Read32(c.er_[7]));
        c.er_[7] += 4;
    }

    // -- Control --
    static void Nop(H8sChip&, X&) {}
    // Sets sleeping_, which ends Execute's loop after this instruction.
    static void Sleep(H8sChip& c, X&) { c.sleeping_ = true; }
    // stc and ldc copy the whole CCR to or from the byte register in the low nibble.
    static void Stc(H8sChip& c, X& x) { c.SetR8(Lo(x), c.ccr_); }
    static void Ldc(H8sChip& c, X& x) { c.ccr_ = c.R8(Lo(x)); }
    static void LdcImm(H8sChip& c, X& x) { c.ccr_ = x.b[1]; }
    // orc, xorc and andc change CCR bits by the immediate in byte 1; for example, andc #0xFE
    // clears only C.
    static void Orc(H8sChip& c, X& x) { c.ccr_ |= x.b[1]; }
    static void Xorc(H8sChip& c, X& x) { c.ccr_ ^= x.b[1]; }
    static void Andc(H8sChip& c, X& x) { c.ccr_ &= x.b[1]; }
};

namespace {

using h8s::Encode;
using h8s::Form;
using I = H8sChip::Instructions;

// clang-format off
constexpr h8s::Encoding kEncodings[] = {
    // Moves
    Encode("0C xx", "mov.b", Form::kRsRd, &I::MovB),
    Encode("0D xx", "mov.w", Form::kRsRd, &I::MovW),
    Encode("0F Rr", "mov.l", Form::kRsRd, &I::MovL),
    Encode("Fx xx", "mov.b", Form::kImm8Rd, &I::MovImmB),
    Encode("79 0x xxxx", "mov.w", Form::kImmRd, &I::MovImmW),
    Encode("7A 0r xxxxxxxx", "mov.l", Form::kImmRd, &I::MovImmL),
    Encode("2x xx", "mov.b", Form::kLoadAbs8, &I::MovLoadAbs8),
    Encode("3x xx", "mov.b", Form::kStoreAbs8, &I::MovStoreAbs8),
    Encode("68 rx", "mov.b", Form::kLoadInd, &I::MovInd),
    Encode("68 Rx", "mov.b", Form::kStoreInd, &I::MovInd),
    Encode("69 rx", "mov.w", Form::kLoadInd, &I::MovInd),
    Encode("69 Rx", "mov.w", Form::kStoreInd, &I::MovInd),
    Encode("6C rx", "mov.b", Form::kLoadPostInc, &I::MovPostIncPreDec),
    Encode("6C Rx", "mov.b", Form::kStorePreDec, &I::MovPostIncPreDec),
    Encode("6D rx", "mov.w", Form::kLoadPostInc, &I::MovPostIncPreDec),
    Encode("6D Rx", "mov.w", Form::kStorePreDec, &I::MovPostIncPreDec),
    Encode("6E rx xxxx", "mov.b", Form::kLoadDisp16, &I::MovDisp16),
    Encode("6E Rx xxxx", "mov.b", Form::kStoreDisp16, &I::MovDisp16),
    Encode("6F rx xxxx", "mov.w", Form::kLoadDisp16, &I::MovDisp16),
    Encode("6F Rx xxxx", "mov.w", Form::kStoreDisp16, &I::MovDisp16),
    Encode("6A 0x xxxx", "mov.b", Form::kLoadAbs16, &I::MovAbs),
    Encode("6A 2x xxxxxxxx", "mov.b", Form::kLoadAbs32, &I::MovAbs),
    Encode("6A 8x xxxx", "mov.b", Form::kStoreAbs16, &I::MovAbs),
    Encode("6A Ax xxxxxxxx", "mov.b", Form::kStoreAbs32, &I::MovAbs),
    Encode("6B 0x xxxx", "mov.w", Form::kLoadAbs16, &I::MovAbs),
    Encode("6B 2x xxxxxxxx", "mov.w", Form::kLoadAbs32, &I::MovAbs),
    Encode("6B 8x xxxx", "mov.w", Form::kStoreAbs16, &I::MovAbs),
    Encode("6B Ax xxxxxxxx", "mov.w", Form::kStoreAbs32, &I::MovAbs),
    Encode("01 00 69 rr", "mov.l", Form::kLoadInd, &I::MovLInd),
    Encode("01 00 69 Rr", "mov.l", Form::kStoreInd, &I::MovLInd),
    Encode("01 00 6B 0r xxxx", "mov.l", Form::kLoadAbs16, &I::MovLAbs),
    Encode("01 00 6B 2r xxxxxxxx", "mov.l", Form::kLoadAbs32, &I::MovLAbs),
    Encode("01 00 6B 8r xxxx", "mov.l", Form::kStoreAbs16, &I::MovLAbs),
    Encode("01 00 6B Ar xxxxxxxx", "mov.l", Form::kStoreAbs32, &I::MovLAbs),
    Encode("01 00 6D rr", "mov.l", Form::kLoadPostInc, &I::MovLPostIncPreDec),
    Encode("01 00 6D Rr", "mov.l", Form::kStorePreDec, &I::MovLPostIncPreDec),
    Encode("01 00 6F rr xxxx", "mov.l", Form::kLoadDisp16, &I::MovLDisp16),
    Encode("01 00 6F Rr xxxx", "mov.l", Form::kStoreDisp16, &I::MovLDisp16),

    // Arithmetic
    Encode("08 xx", "add.b", Form::kRsRd, &I::AddSubB),
    Encode("18 xx", "sub.b", Form::kRsRd, &I::AddSubB),
    Encode("09 xx", "add.w", Form::kRsRd, &I::AddSubW),
    Encode("19 xx", "sub.w", Form::kRsRd, &I::AddSubW),
    Encode("0A Rr", "add.l", Form::kRsRd, &I::AddSubL),
    Encode("1A Rr", "sub.l", Form::kRsRd, &I::AddSubL),
    Encode("8x xx", "add.b", Form::kImm8Rd, &I::AddImmB),
    Encode("79 1x xxxx", "add.w", Form::kImmRd, &I::AddImmW),
    Encode("79 3x xxxx", "sub.w", Form::kImmRd, &I::SubImmW),
    Encode("7A 1r xxxxxxxx", "add.l", Form::kImmRd, &I::AddImmL),
    Encode("7A 3r xxxxxxxx", "sub.l", Form::kImmRd, &I::SubImmL),
    Encode("0A 0x", "inc", Form::kByteRd, &I::IncDecB),  // the GNU tools write inc.b so
    Encode("1A 0x", "dec.b", Form::kRd, &I::IncDecB),
    Encode("0B 5x", "inc.w", Form::kQuick1, &I::IncDecW),
    Encode("0B Dx", "inc.w", Form::kQuick2, &I::IncDecW),
    Encode("1B 5x", "dec.w", Form::kQuick1, &I::IncDecW),
    Encode("1B Dx", "dec.w", Form::kQuick2, &I::IncDecW),
    Encode("0B 7r", "inc.l", Form::kQuick1, &I::IncDecL),
    Encode("0B Fr", "inc.l", Form::kQuick2, &I::IncDecL),
    Encode("1B 7r", "dec.l", Form::kQuick1, &I::IncDecL),
    Encode("1B Fr", "dec.l", Form::kQuick2, &I::IncDecL),
    Encode("0B 0r", "adds", Form::kQuick1, &I::AddsSubs),
    Encode("0B 8r", "adds", Form::kQuick2, &I::AddsSubs),
    Encode("0B 9r", "adds", Form::kQuick4, &I::AddsSubs),
    Encode("1B 0r", "subs", Form::kQuick1, &I::AddsSubs),
    Encode("1B 8r", "subs", Form::kQuick2, &I::AddsSubs),
    Encode("1B 9r", "subs", Form::kQuick4, &I::AddsSubs),
    Encode("1C xx", "cmp.b", Form::kRsRd, &I::CmpB),
    Encode("1D xx", "cmp.w", Form::kRsRd, &I::CmpW),
    Encode("1F Rr", "cmp.l", Form::kRsRd, &I::CmpL),
    Encode("Ax xx", "cmp.b", Form::kImm8Rd, &I::CmpImmB),
    Encode("79 2x xxxx", "cmp.w", Form::kImmRd, &I::CmpImmW),
    Encode("7A 2r xxxxxxxx", "cmp.l", Form::kImmRd, &I::CmpImmL),
    Encode("17 8x", "neg.b", Form::kRd, &I::NegB),
    Encode("17 9x", "neg.w", Form::kRd, &I::NegW),
    Encode("17 Br", "neg.l", Form::kRd, &I::NegL),
    Encode("17 5x", "extu.w", Form::kRd, &I::ExtuW),
    Encode("17 7r", "extu.l", Form::kRd, &I::ExtuL),
    Encode("17 Dx", "exts.w", Form::kRd, &I::ExtsW),
    Encode("17 Fr", "exts.l", Form::kRd, &I::ExtsL),

    // Logic
    Encode("14 xx", "or.b", Form::kRsRd, &I::OrB),
    Encode("15 xx", "xor.b", Form::kRsRd, &I::XorB),
    Encode("16 xx", "and.b", Form::kRsRd, &I::AndB),
    Encode("64 xx", "or.w", Form::kRsRd, &I::OrW),
    Encode("65 xx", "xor.w", Form::kRsRd, &I::XorW),
    Encode("66 xx", "and.w", Form::kRsRd, &I::AndW),
    Encode("Cx xx", "or.b", Form::kImm8Rd, &I::OrImmB),
    Encode("Dx xx", "xor.b", Form::kImm8Rd, &I::XorImmB),
    Encode("Ex xx", "and.b", Form::kImm8Rd, &I::AndImmB),
    Encode("79 4x xxxx", "or.w", Form::kImmRd, &I::OrImmW),
    Encode("79 5x xxxx", "xor.w", Form::kImmRd, &I::XorImmW),
    Encode("79 6x xxxx", "and.w", Form::kImmRd, &I::AndImmW),
    Encode("7A 4r xxxxxxxx", "or.l", Form::kImmRd, &I::OrImmL),
    Encode("7A 5r xxxxxxxx", "xor.l", Form::kImmRd, &I::XorImmL),
    Encode("7A 6r xxxxxxxx", "and.l", Form::kImmRd, &I::AndImmL),
    Encode("17 0x", "not.b", Form::kRd, &I::NotB),
    Encode("17 1x", "not.w", Form::kRd, &I::NotW),
    Encode("17 3r", "not.l", Form::kRd, &I::NotL),

    // Shifts
    Encode("10 0x", "shll.b", Form::kRd, &I::Shift),
    Encode("10 1x", "shll.w", Form::kRd, &I::Shift),
    Encode("10 3r", "shll.l", Form::kRd, &I::Shift),
    Encode("10 4x", "shll.b", Form::kQuick2, &I::Shift),
    Encode("10 5x", "shll.w", Form::kQuick2, &I::Shift),
    Encode("10 7r", "shll.l", Form::kQuick2, &I::Shift),
    Encode("10 8x", "shal.b", Form::kRd, &I::Shift),
    Encode("10 9x", "shal.w", Form::kRd, &I::Shift),
    Encode("10 Br", "shal.l", Form::kRd, &I::Shift),
    Encode("10 Cx", "shal.b", Form::kQuick2, &I::Shift),
    Encode("10 Dx", "shal.w", Form::kQuick2, &I::Shift),
    Encode("10 Fr", "shal.l", Form::kQuick2, &I::Shift),
    Encode("11 0x", "shlr.b", Form::kRd, &I::Shift),
    Encode("11 1x", "shlr.w", Form::kRd, &I::Shift),
    Encode("11 3r", "shlr.l", Form::kRd, &I::Shift),
    Encode("11 4x", "shlr.b", Form::kQuick2, &I::Shift),
    Encode("11 5x", "shlr.w", Form::kQuick2, &I::Shift),
    Encode("11 7r", "shlr.l", Form::kQuick2, &I::Shift),
    Encode("11 8x", "shar.b", Form::kRd, &I::Shift),
    Encode("11 9x", "shar.w", Form::kRd, &I::Shift),
    Encode("11 Br", "shar.l", Form::kRd, &I::Shift),
    Encode("11 Cx", "shar.b", Form::kQuick2, &I::Shift),
    Encode("11 Dx", "shar.w", Form::kQuick2, &I::Shift),
    Encode("11 Fr", "shar.l", Form::kQuick2, &I::Shift),

    // Bits
    Encode("70 rx", "bset", Form::kBitRd, &I::BitRegister),
    Encode("71 rx", "bnot", Form::kBitRd, &I::BitRegister),
    Encode("72 rx", "bclr", Form::kBitRd, &I::BitRegister),
    Encode("73 rx", "btst", Form::kBitRd, &I::BitRegister),
    Encode("7D r0 70 r0", "bset", Form::kBitInd, &I::BitInd),
    Encode("7D r0 71 r0", "bnot", Form::kBitInd, &I::BitInd),
    Encode("7D r0 72 r0", "bclr", Form::kBitInd, &I::BitInd),
    Encode("7C r0 73 r0", "btst", Form::kBitInd, &I::BitInd),
    Encode("7F xx 70 r0", "bset", Form::kBitAbs8, &I::BitAbs8),
    Encode("7F xx 71 r0", "bnot", Form::kBitAbs8, &I::BitAbs8),
    Encode("7F xx 72 r0", "bclr", Form::kBitAbs8, &I::BitAbs8),
    Encode("7E xx 73 r0", "btst", Form::kBitAbs8, &I::BitAbs8),
    Encode("6A 18 xxxx 70 r0", "bset", Form::kBitAbs16, &I::BitAbs),
    Encode("6A 18 xxxx 71 r0", "bnot", Form::kBitAbs16, &I::BitAbs),
    Encode("6A 18 xxxx 72 r0", "bclr", Form::kBitAbs16, &I::BitAbs),
    Encode("6A 10 xxxx 73 r0", "btst", Form::kBitAbs16, &I::BitAbs),
    Encode("6A 38 xxxxxxxx 70 r0", "bset", Form::kBitAbs32, &I::BitAbs),
    Encode("6A 38 xxxxxxxx 71 r0", "bnot", Form::kBitAbs32, &I::BitAbs),
    Encode("6A 38 xxxxxxxx 72 r0", "bclr", Form::kBitAbs32, &I::BitAbs),
    Encode("6A 30 xxxxxxxx 73 r0", "btst", Form::kBitAbs32, &I::BitAbs),

    // Branches: the condition in nibble 1 (d:8) or 2 (d:16)
    Encode("40 xx", "bra", Form::kDisp8, &I::Bcc8),
    Encode("41 xx", "brn", Form::kDisp8, &I::Bcc8),
    Encode("42 xx", "bhi", Form::kDisp8, &I::Bcc8),
    Encode("43 xx", "bls", Form::kDisp8, &I::Bcc8),
    Encode("44 xx", "bcc", Form::kDisp8, &I::Bcc8),
    Encode("45 xx", "bcs", Form::kDisp8, &I::Bcc8),
    Encode("46 xx", "bne", Form::kDisp8, &I::Bcc8),
    Encode("47 xx", "beq", Form::kDisp8, &I::Bcc8),
    Encode("48 xx", "bvc", Form::kDisp8, &I::Bcc8),
    Encode("49 xx", "bvs", Form::kDisp8, &I::Bcc8),
    Encode("4A xx", "bpl", Form::kDisp8, &I::Bcc8),
    Encode("4B xx", "bmi", Form::kDisp8, &I::Bcc8),
    Encode("4C xx", "bge", Form::kDisp8, &I::Bcc8),
    Encode("4D xx", "blt", Form::kDisp8, &I::Bcc8),
    Encode("4E xx", "bgt", Form::kDisp8, &I::Bcc8),
    Encode("4F xx", "ble", Form::kDisp8, &I::Bcc8),
    Encode("58 00 xxxx", "bra", Form::kDisp16, &I::Bcc16),
    Encode("58 10 xxxx", "brn", Form::kDisp16, &I::Bcc16),
    Encode("58 20 xxxx", "bhi", Form::kDisp16, &I::Bcc16),
    Encode("58 30 xxxx", "bls", Form::kDisp16, &I::Bcc16),
    Encode("58 40 xxxx", "bcc", Form::kDisp16, &I::Bcc16),
    Encode("58 50 xxxx", "bcs", Form::kDisp16, &I::Bcc16),
    Encode("58 60 xxxx", "bne", Form::kDisp16, &I::Bcc16),
    Encode("58 70 xxxx", "beq", Form::kDisp16, &I::Bcc16),
    Encode("58 80 xxxx", "bvc", Form::kDisp16, &I::Bcc16),
    Encode("58 90 xxxx", "bvs", Form::kDisp16, &I::Bcc16),
    Encode("58 A0 xxxx", "bpl", Form::kDisp16, &I::Bcc16),
    Encode("58 B0 xxxx", "bmi", Form::kDisp16, &I::Bcc16),
    Encode("58 C0 xxxx", "bge", Form::kDisp16, &I::Bcc16),
    Encode("58 D0 xxxx", "blt", Form::kDisp16, &I::Bcc16),
    Encode("58 E0 xxxx", "bgt", Form::kDisp16, &I::Bcc16),
    Encode("58 F0 xxxx", "ble", Form::kDisp16, &I::Bcc16),
    Encode("55 xx", "bsr", Form::kDisp8, &I::Bsr8),
    Encode("5C 00 xxxx", "bsr", Form::kDisp16, &I::Bsr16),
    Encode("59 r0", "jmp", Form::kJumpInd, &I::JmpInd),
    Encode("5A xx xxxx", "jmp", Form::kJumpAbs24, &I::JmpAbs),
    Encode("5D r0", "jsr", Form::kJumpInd, &I::JsrInd),
    Encode("5E xx xxxx", "jsr", Form::kJumpAbs24, &I::JsrAbs),
    Encode("54 70", "rts", Form::kNone, &I::Rts),

    // Control
    Encode("00 00", "nop", Form::kNone, &I::Nop),
    Encode("01 80", "sleep", Form::kNone, &I::Sleep),
    Encode("02 0x", "stc", Form::kCcrRd, &I::Stc),
    Encode("03 0x", "ldc", Form::kRsCcr, &I::Ldc),
    Encode("07 xx", "ldc", Form::kImmCcr, &I::LdcImm),
    Encode("04 xx", "orc", Form::kImmCcr, &I::Orc),
    Encode("05 xx", "xorc", Form::kImmCcr, &I::Xorc),
    Encode("06 xx", "andc", Form::kImmCcr, &I::Andc),
};
// clang-format on

}  // namespace

// Exposes the rows of kEncodings as a read-only span over the static array.
std::span<const h8s::Encoding> h8s::Encodings() { return kEncodings; }

// At least one instruction, and more while nothing else is due: the limit,
// a device's change, a sleep, a stop or a wait.
void H8sChip::Execute(States limit) {
    // Adds the states spent here to busy_states_, including when the loop ends on a stall.
    const States before = states_;
    do {
        // A false Step means no row matched. The message shows the four bytes at pc_ read through
        // Peek, and the loop ends after Stall.
        if (!Step()) {
            char what[64];
            std::snprintf(what, sizeof what, "instruction %02X %02X %02X %02X it cannot execute", Peek(pc_),
                          Peek(pc_ + 1), Peek(pc_ + 2), Peek(pc_ + 3));
            Stall(what);
            break;
        }
    } while (states_ < limit && states_ < next_device_change_ && !sleeping_ && !stopped_ && !idle_);
    busy_states_ += states_ - before;
}

inline bool H8sChip::Step() {
    // Cleared so that the memory accesses of this instruction alone add to step_states_.
    step_states_ = 0;
    h8s::Executing x;
    x.at = pc_;
    // In RAM, where reading has no side effect, all the bytes an instruction
    // can have at once; elsewhere one by one as the CPU needs them.
    int fetched = kMaxLength;
    // The unsigned subtraction makes one test cover both ends. A pc below kRamStart wraps to a
    // huge value and fails, and the upper bound keeps all kMaxLength bytes inside RAM.
    if (x.at - kRamStart <= kRamSize - kMaxLength) {
        std::memcpy(x.b, &ram_[x.at - kRamStart], kMaxLength);
    } else {
        x.b[0] = Fetch8(x.at);
        x.b[1] = Fetch8(x.at + 1);
        // Returns true so that Execute sees stopped_ and ends without a stall, and the instruction
        // is not executed.
        if (stopped_) return true;
        fetched = 2;
    }
    // The first candidate that matches; the bytes it looks at are fetched
    // as the CPU would, one by one.
    h8s::Handler run = decoder_.OnlyHandler(x.b[0], x.b[1]);
    // When Only finds a row, the handler from OnlyHandler is used as it is; otherwise both the row
    // and the handler come from the candidate search.
    const h8s::Encoding* e = decoder_.Only(x.b[0], x.b[1]);
    if (!e) {
        // Bytes not yet fetched are zeroed so that their contents are defined before fetching
        // resumes.
        if (fetched < kMaxLength) std::memset(x.b + fetched, 0, sizeof x.b - static_cast<std::size_t>(fetched));
        const h8s::Encoding* const* c = decoder_.Candidates(x.b[0], x.b[1]);
        // Candidates ends with a null pointer. The search also stops at the first candidate whose
        // decide is 2 or less and takes it without calling Matches. Bytes are fetched only up to
        // each candidate's decide, so a candidate ruled out early costs no extra reads.
        for (; *c && (*c)->decide > 2; ++c) {
            for (; fetched < (*c)->decide; ++fetched) x.b[fetched] = Fetch8(x.at + static_cast<std::uint32_t>(fetched));
            if ((*c)->Matches(x.b)) break;
        }
        e = *c;
        // No candidate is left, so Execute stalls on these bytes.
        if (!e) return false;
        run = e->handler;
    }
    x.len = e->length;
    // The rest of the instruction is fetched before the handler runs, so every handler sees all
    // len bytes.
    for (; fetched < x.len; ++fetched) x.b[fetched] = Fetch8(x.at + static_cast<std::uint32_t>(fetched));
    Remember(x.at);
    run(*this, x);
    // A stop during the handler leaves pc_ and states_ unchanged.
    if (stopped_) return true;
    // The instruction words, the data accesses, and a refill after a jump.
    states_ += static_cast<States>(x.len / 2) + step_states_ + (x.jumped ? 1 : 0);
    // Bit 0 is cleared so pc_ stays even, and the address is cut to 24 bits.
    pc_ = (x.jumped ? x.target : x.at + static_cast<std::uint32_t>(x.len)) & kAddressMask & ~1u;
    // Only branches and jmp set loop, and a target is passed to LoopHead only when it lies at or
    // before this instruction.
    if (x.loop && pc_ <= x.at) LoopHead(pc_);
    return true;
}

}  // namespace amplifier
