// SPDX-License-Identifier: GPL-2.0-or-later
#include "services/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "services/pc.h"

namespace {
adda::Console& console() {
    return adda::required(adda::pc().console, "console");
}
}  // namespace

void clrscr() {
    console().clear();
}
void gotoxy(int column, int row) {
    console().move_to(column, row);
}

// Returns the last character written as an unsigned byte, so 0xE9 gives 233 rather than a negative
// value, and 0 for empty text.
int cputs(const char* text) {
    const std::string_view view(text);
    console().write(view);
    return view.empty() ? 0 : static_cast<unsigned char>(view.back());
}

int cprintf(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so formatting a second time needs its own copy.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return length;
    }
    // The length leaves out the terminator: 255 characters still fit in small, 256 do not.
    if (static_cast<std::size_t>(length) < sizeof small) {
        console().write(std::string_view(small, static_cast<std::size_t>(length)));
    } else {
        // The extra byte takes the terminator vsnprintf writes; it is dropped before the text
        // reaches the console.
        std::string large(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(large.data(), large.size(), format, again);
        large.pop_back();
        console().write(large);
    }
    va_end(again);
    return length;
}

int kbhit() {
    return console().key_waiting() ? 1 : 0;
}
int getch() {
    return console().read_key();
}
