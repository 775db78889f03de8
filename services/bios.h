// SPDX-License-Identifier: GPL-2.0-or-later
// The PC BIOS software-interrupt call with its 16-bit register block.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

struct WORDREGS {
    std::uint16_t ax, bx, cx, dx, si, di, cflag, flags;
};

struct BYTEREGS {
    std::uint8_t al, ah, bl, bh, cl, ch, dl, dh;
};

// The two views share storage: h.al/h.ah are the low and high bytes of x.ax, and so on for
// bx, cx and dx. Reading the view that was not last written is what this block is for.
union REGS {
    WORDREGS x;
    BYTEREGS h;
};

static_assert(std::endian::native == std::endian::little,
              "the byte registers overlay the word registers little-endian, as on the PC");
static_assert(sizeof(WORDREGS) == 16 && sizeof(BYTEREGS) == 8 && sizeof(REGS) == 16);
static_assert(offsetof(WORDREGS, ax) == 0 && offsetof(WORDREGS, bx) == 2 &&
              offsetof(WORDREGS, cx) == 4 && offsetof(WORDREGS, dx) == 6 &&
              offsetof(WORDREGS, si) == 8 && offsetof(WORDREGS, di) == 10 &&
              offsetof(WORDREGS, cflag) == 12 && offsetof(WORDREGS, flags) == 14);
static_assert(offsetof(BYTEREGS, al) == 0 && offsetof(BYTEREGS, ah) == 1 &&
              offsetof(BYTEREGS, bl) == 2 && offsetof(BYTEREGS, bh) == 3 &&
              offsetof(BYTEREGS, cl) == 4 && offsetof(BYTEREGS, ch) == 5 &&
              offsetof(BYTEREGS, dl) == 6 && offsetof(BYTEREGS, dh) == 7);

// The carry flag in the flags word.
inline constexpr std::uint16_t kCarryFlagBit = 0x0001;

namespace adda {

// What answers software interrupt 1Ah. It receives AX..DI as loaded and leaves in the block what
// the interrupt left in the registers, the carry flag in both cflag and bit 0 of flags.
class BiosService {
  public:
    virtual ~BiosService() = default;
    virtual void interrupt(REGS& regs) = 0;
};

}  // namespace adda

// Loads the registers from *in, issues the software interrupt and stores the registers, the carry
// flag and the flags word in *out (which may be the same block). Returns AX.
int int86(int intno, REGS* in, REGS* out);
