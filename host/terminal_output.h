// SPDX-License-Identifier: GPL-2.0-or-later
// The screen's side of the terminal: what the program writes, sent as ANSI sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "emulation/text_screen.h"

namespace adda {

// Collects the program's output as ANSI cursor addressing and text until flush(), and keeps
// the 80x25 screen it makes, so that the whole screen can be drawn again.
//
// A terminal smaller than the screen would wrap and scroll it into nonsense: there the terminal
// shows one notice line at the top instead ("adda_test needs an 80x25 terminal; this one is
// 40x10: enlarge the window, or press ESC to end"), drawn again with the new size on every
// resize, while the program goes on writing to the 80x25 screen kept here. Once the terminal is
// large enough, that screen is drawn as it stands. A terminal whose size is not known (a pipe,
// a size of 0) is taken as large enough.
class TerminalOutput {
  public:
    explicit TerminalOutput(int out_fd);

    void clear();
    void move_to(int column, int row);
    void write(std::string_view text);
    // The PC's beep, count times, sent at once.
    void bell(unsigned count);
    // Sends what was collected; on a descriptor set O_NONBLOCK it waits (poll) for the
    // terminal to take each part, losing nothing. What would change nothing the terminal shows
    // (the same characters written over themselves, the cursor back where it was) is not sent.
    void flush();
    // Draws the whole screen again from what the program wrote (after fg or a resize), or the
    // notice, on a terminal that is now too small for it.
    void repaint();
    // The program ends: where the notice stands, the screen the program left is written out in
    // its place as plain lines, so that its last words (the not-found line) are not lost.
    void finish();

  private:
    // Reads the terminal's size again: whether it is now too small for the screen.
    bool measure();
    void show_notice();
    void send(const std::string& bytes);
    // Sends what was collected, and notes the screen the terminal now shows.
    void send_collected();
    // What the terminal shows is not known (a notice, plain lines): the next flush sends.
    void forget_shown() { shown_changes_ = kUnknown; }

    int out_fd_;
    TextScreen screen_;
    std::string out_;
    bool too_small_ = false;
    bool notice_shown_ = false;
    int columns_ = 0;  // the terminal's size, as last measured
    int rows_ = 0;
    // The screen as last sent: its count of changes and its cursor.
    static constexpr std::uint64_t kUnknown = UINT64_MAX;
    std::uint64_t shown_changes_ = kUnknown;
    int shown_column_ = 0;
    int shown_row_ = 0;
};

}  // namespace adda
