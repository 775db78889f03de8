// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/printable.h"

#include <cstdio>

namespace adda {

std::string printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that 0xE9 compares as 233 and is shown as \xe9; a signed char would widen
        // to a negative int and print as ffffffe9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
    }
    return shown;
}

}  // namespace adda
