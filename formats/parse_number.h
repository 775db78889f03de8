// SPDX-License-Identifier: GPL-2.0-or-later
// The one reading of a number from a command line or a slot: digits, no blanks.
#pragma once

#include <cstdint>
#include <string_view>

namespace adda {

// kHex: hexadecimal digits without a prefix (as lspci takes a slot). kDecimal: decimal digits
// only. kDecimalOrHex: decimal, or hexadecimal after 0x or 0X. False, and value unchanged, when
// text is not such a number or is above max.
enum class NumberBase { kHex, kDecimal, kDecimalOrHex };
bool parse_number(std::string_view text, NumberBase base, std::uint64_t max, std::uint64_t& value);

// A plain decimal number: an optional sign, digits, an optional point and digits; no blanks,
// no exponent, nothing that is not finite.
bool parse_decimal(std::string_view text, double& value);

}  // namespace adda
