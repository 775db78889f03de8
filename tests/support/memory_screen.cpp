// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/support/memory_screen.h"

namespace adda {

// Serves keys first in, first out, and queues typed bytes as unsigned, so 0x80 and above stay
// positive key codes.
int MemoryScreen::read_key() {
    if (keys_.empty()) {
        throw OutOfKeys();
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
