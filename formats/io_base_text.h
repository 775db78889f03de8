// SPDX-License-Identifier: GPL-2.0-or-later
// The card's I/O base as the menu writes it on the screen.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace adda {

// Four upper-case hexadecimal digits, no prefix ("E000", "0300"): the menu's "I/O Address:"
// field, so that --list and a run's reports show the port as the screen does.
inline std::string io_base_text(std::uint16_t io_base) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(io_base));
    return text;
}

}  // namespace adda
