// SPDX-License-Identifier: GPL-2.0-or-later
// The PC text console: clear, cursor addressing, writes and the keyboard.
#pragma once

#include <string_view>

namespace adda {

// What a console backend provides. Coordinates are 1-based, column first.
class Console {
  public:
    virtual ~Console() = default;
    virtual void clear() = 0;
    virtual void move_to(int column, int row) = 0;
    // Writes text at the cursor: a line feed moves one row down in the same column, a carriage
    // return to column 1, anything else is put at the cursor, which moves right, wrapping to the
    // next row after the last column and scrolling the screen up below the last row.
    virtual void write(std::string_view text) = 0;
    virtual bool key_waiting() = 0;
    // Blocks until a key code (0 to 255) is available and takes it.
    virtual int read_key() = 0;
    // Sends buffered output on its way; called before every wait.
    virtual void flush() {}
    // A delay: the output is sent first, then ms milliseconds pass on the console's clock
    // while keys pressed meanwhile wait.
    virtual void wait(unsigned ms) = 0;
};

}  // namespace adda

void clrscr();
void gotoxy(int column, int row);
int cputs(const char* text);
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int kbhit();
int getch();
