// SPDX-License-Identifier: GPL-2.0-or-later
#include "formats/parse_number.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace adda {

namespace {

// Turns text into numbers strictly: the whole text must be the number, or the result is false.
// Integers go through from_chars with a caller's limit; decimals have their form checked here
// first, since strtod alone would also take blanks, exponents, hexadecimal and "inf".
bool all_digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool parse_number(std::string_view text, NumberBase base, std::uint64_t max, std::uint64_t& value) {
    int radix = base == NumberBase::kDecimal ? 10 : 16;
    if (base == NumberBase::kDecimalOrHex) {
        radix = 10;
        // A bare "0x" passes this test and leaves text empty, which the check after from_chars
        // refuses.
        if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            radix = 16;
            text.remove_prefix(2);
        }
    }
    // from_chars takes no blanks, no '+' and, for an unsigned type, no '-'.
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v, radix);
    // ptr short of end means trailing characters, as in "12z"; a number too big for 64 bits shows
    // in ec, before max matters.
    if (text.empty() || ec != std::errc() || ptr != end || v > max) {
        return false;
    }
    value = v;
    return true;
}

bool parse_decimal(std::string_view text, double& value) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        rest.remove_prefix(1);
    }
    const auto point = rest.find('.');
    const std::string_view whole = rest.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : rest.substr(point + 1);
    const bool has_fraction = point != std::string_view::npos;
    // One side of the point may be empty: "5." and ".5" pass, "." does not.
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !all_digits(whole)) ||
        (has_fraction && !fraction.empty() && !all_digits(fraction))) {
        return false;
    }
    // strtod needs a closing NUL, which a string_view does not promise.
    const std::string copy(text);
    // strtod sets errno on a range error but never clears it.
    errno = 0;
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    // By now value is already written, even when the result is false.
    return errno == 0 && end == copy.c_str() + copy.size() && std::isfinite(value);
}

}  // namespace adda
