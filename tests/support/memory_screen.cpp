// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/memory_screen.h"

#include <cstdio>
#include <cstdlib>

namespace adda {

int MemoryScreen::read_key() {
    if (keys_.empty()) {
        std::fputs("MemoryScreen: read_key with no key left to give\n", stderr);
        std::abort();
    }
    const int code = keys_.front();
    keys_.pop_front();
    return code;
}

void MemoryScreen::type(std::string_view keys) {
    for (char c : keys) {
        keys_.push_back(static_cast<unsigned char>(c));
    }
}

}  // namespace adda
