// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/parse_number.h"

#include <charconv>

namespace adda {

// The whole text must be the number, and value is written only on success. With kDecimalOrHex,
// "0x1F" gives 31, but "1F" fails because decimal parsing stops at the F.
bool parse_number(std::string_view text, NumberBase base, std::uint64_t max, std::uint64_t& value) {
    int radix = base == NumberBase::kDecimal ? 10 : 16;
    if (base == NumberBase::kDecimalOrHex) {
        radix = 10;
        if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            radix = 16;
            text.remove_prefix(2);
        }
    }
    // from_chars takes no blanks, no '+' and, for an unsigned type, no '-'.
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v, radix);
    // A bare "0x" is empty by now and fails here; ec catches overflow of 64 bits.
    if (text.empty() || ec != std::errc() || ptr != end || v > max) {
        return false;
    }
    value = v;
    return true;
}

}  // namespace adda
