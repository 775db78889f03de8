// SPDX-License-Identifier: GPL-2.0-or-later
// Any bytes through the key decoder: it never crashes, never ends up mid-sequence after a quiet
// spell, gives codes 0 to 255 only, and gives 27 only for an ESC byte that stood alone (followed
// by another ESC or by silence), never out of a special-key sequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "emulation/key_decoder.h"

namespace adda {

namespace {
// 0xFF in the input stands for a quiet spell, so the fuzzer can place them.
constexpr std::uint8_t kQuiet = 0xFF;

void take_all(KeyDecoder& d, bool esc_allowed) {
    while (d.has_key()) {
        const int code = d.take_key();
        if (code < 0 || code > 255) {
            std::abort();
        }
        if (code == 27 && !esc_allowed) {
            std::abort();
        }
    }
}
}  // namespace

}  // namespace adda

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace adda;
    KeyDecoder d;
    std::uint8_t previous = 0;
    bool have_previous = false;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        const bool previous_was_esc = have_previous && previous == 0x1B;
        if (b == kQuiet) {
            const bool esc_pending = d.pending() && previous_was_esc;
            d.settle_now();
            if (d.pending()) {
                std::abort();
            }
            take_all(d, esc_pending);
        } else {
            // Only a second ESC straight after an ESC settles the first as the ESC key.
            const bool esc_settles = b == 0x1B && previous_was_esc && d.pending();
            d.feed(b);
            take_all(d, esc_settles);
        }
        previous = b;
        have_previous = true;
    }
    d.settle_now();
    take_all(d, true);
    return 0;
}
