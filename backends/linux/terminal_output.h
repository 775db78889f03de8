// SPDX-License-Identifier: GPL-2.0-or-later
// The screen's side of the terminal: what the program writes, sent as ANSI sequences.
#pragma once

#include <string>
#include <string_view>

#include "emulation/text_screen.h"

namespace adda {

// Collects the program's output as ANSI cursor addressing and text until flush(), and keeps
// the 80x25 screen it makes, so that the whole screen can be drawn again.
class TerminalOutput {
  public:
    explicit TerminalOutput(int out_fd);

    void clear();
    void move_to(int column, int row);
    void write(std::string_view text);
    // The PC's beep, count times, sent at once.
    void bell(unsigned count);
    // Sends what was collected; on a descriptor set O_NONBLOCK it waits (poll) for the
    // terminal to take each part, losing nothing.
    void flush();
    // Draws the whole screen again from what the program wrote (after fg or a resize).
    void repaint();

  private:
    int out_fd_;
    TextScreen screen_;
    std::string out_;
};

}  // namespace adda
