// SPDX-License-Identifier: GPL-2.0-or-later
// What an unattended run has in place of the menu's screen: a console that draws nothing and
// reads no key, and one line on the terminal that shows how far the run has come.
#pragma once

#include <string>
#include <string_view>

#include "host/poll_clock.h"
#include "services/console.h"

namespace adda {

// The console of a run: nothing is drawn and no key is read; a delay is the clock's wait alone,
// which blocks until its deadline, through any signal.
class NoScreen : public Console {
  public:
    explicit NoScreen(PollClock& clock) : clock_(clock) {}
    void clear() override {}
    void move_to(int /*column*/, int /*row*/) override {}
    void write(std::string_view /*text*/) override {}
    bool key_waiting() override { return false; }
    int read_key() override;
    void wait(unsigned ms) override;

  private:
    PollClock& clock_;
};

// One line on a terminal, redrawn in place: the readings done and the total (or the time
// left), and the last value. Drawn only while the program is in the terminal's foreground.
class ProgressLine {
  public:
    // Draws on fd when shown is true, else nothing at all.
    ProgressLine(int fd, bool shown) : fd_(fd), shown_(shown) {}
    void show(const std::string& text);
    // Leaves the line empty, the cursor at its start.
    void clear();

  private:
    // Writes bytes when this process is in the terminal's foreground; false when it is not.
    bool draw(const std::string& bytes);

    int fd_;
    bool shown_;
    bool drawn_ = false;
};

}  // namespace adda
