// SPDX-License-Identifier: GPL-2.0-or-later
#include "formats/number_text.h"

#include <charconv>
#include <cstdio>

namespace adda {

// Turns doubles into text in 64-byte stack buffers, with fixed formatting again into a larger
// string when snprintf's returned length does not fit.
std::string fixed(double value, int decimals) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    if (length >= 0 && static_cast<std::size_t>(length) >= sizeof text) {
        // A large value's digits, never cut: 1e+99 is a hundred of them.
        std::string whole(static_cast<std::size_t>(length) + 1, '\0');
        std::snprintf(whole.data(), whole.size(), "%.*f", decimals, value);
        // snprintf needed the extra byte for its terminator, which is not part of the text.
        whole.pop_back();
        return whole;
    }
    return text;
}

std::string shortest(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    return text;
}

std::string exact(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminator, so result.ptr marks where the text ends.
    return {text, result.ptr};
}

}  // namespace adda
