// SPDX-License-Identifier: GPL-2.0-or-later
// Any text and cursor moves on the in-memory screen, of any size: the cursor always stays on the
// screen and every row keeps its width.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tests/support/memory_screen.h"

namespace adda {

namespace {
void check(const MemoryScreen& s) {
    if (s.cursor_column() < 1 || s.cursor_column() > s.columns() || s.cursor_row() < 1 ||
        s.cursor_row() > s.rows()) {
        std::abort();
    }
    for (int r = 1; r <= s.rows(); ++r) {
        if (static_cast<int>(s.row(r).size()) != s.columns()) {
            std::abort();
        }
    }
}
}  // namespace

}  // namespace adda

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace adda;
    if (size < 2) {
        return 0;
    }
    MemoryScreen screen(data[0] % 100 + 1, data[1] % 40 + 1);
    std::size_t i = 2;
    while (i < size) {
        const std::uint8_t op = data[i++];
        switch (op % 4) {
            case 0: {  // write up to 63 bytes as text
                const std::size_t n = std::min<std::size_t>(op >> 2, size - i);
                screen.write(std::string_view(reinterpret_cast<const char*>(data + i), n));
                i += n;
                break;
            }
            case 1:  // move, also off the screen
                if (i + 1 < size) {
                    screen.move_to(static_cast<std::int8_t>(data[i]),
                                   static_cast<std::int8_t>(data[i + 1]));
                    i += 2;
                }
                break;
            case 2: screen.clear(); break;
            default: screen.write(op & 4 ? "\n" : "\r"); break;
        }
        check(screen);
    }
    return 0;
}
