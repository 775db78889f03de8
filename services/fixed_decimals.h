// SPDX-License-Identifier: GPL-2.0-or-later
// A double's decimals as printf's "%.Nf" writes them, by exact integer arithmetic: the screen's
// value line (cprintf) and the record's voltage, written five times a second.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace adda {

// The digits of a finite value below 2^53 in magnitude with 0 to 9 decimals, correctly rounded
// (a tie to even) as "%.*f" writes them in the default rounding mode, without its sign, at out
// (room for 27 characters); length their count, negative the value's sign (printf writes the
// minus of a negative zero, and of a negative value rounded to zero, too). False, writing nothing,
// for any other value or count of decimals. The value is m * 2^-s exactly: m * 10^decimals
// fits in 128 bits, and the shift by s is exact, so no long-number arithmetic is needed.
inline bool fixed_decimals(double value, int decimals, char* out, std::size_t& length,
                           bool& negative) {
    __extension__ typedef unsigned __int128 Wide;
    static constexpr std::uint64_t kPowers[] = {1,      10,      100,      1000,      10000,
                                                100000, 1000000, 10000000, 100000000, 1000000000};
    if (decimals < 0 || decimals > 9 ||
        !(value > -9007199254740992.0 && value < 9007199254740992.0)) {
        return false;
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    negative = (bits >> 63) != 0;
    int exponent = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    if (exponent != 0) {
        mantissa |= std::uint64_t{1} << 52;
    } else {
        exponent = 1;
    }
    const int shift = 1075 - exponent;  // value = mantissa / 2^shift; at least 0 below 2^53
    const std::uint64_t scale = kPowers[decimals];
    const Wide scaled = static_cast<Wide>(mantissa) * scale;
    Wide q = 0;
    if (shift == 0) {
        q = scaled;
    } else if (shift < 120) {
        q = scaled >> shift;
        const Wide rest = scaled - (q << shift);
        const Wide half = Wide{1} << (shift - 1);
        if (rest > half || (rest == half && (q & 1) != 0)) {
            ++q;
        }
    }  // else below half of the last decimal's unit: 0
    const auto whole = static_cast<std::uint64_t>(q / scale);
    auto fraction = static_cast<std::uint64_t>(q % scale);
    char* end = std::to_chars(out, out + 24, whole).ptr;
    if (decimals > 0) {
        *end++ = '.';
        for (int i = decimals - 1; i >= 0; --i) {
            end[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        end += decimals;
    }
    length = static_cast<std::size_t>(end - out);
    return true;
}

}  // namespace adda
