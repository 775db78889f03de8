// SPDX-License-Identifier: GPL-2.0-or-later
// The console on a Linux terminal: ANSI cursor addressing out, PC key codes in, waits on the
// clock it is given.
#pragma once

#include "host/poll_clock.h"
#include "host/terminal_input.h"
#include "host/terminal_mode.h"
#include "host/terminal_output.h"
#include "services/console.h"

namespace adda {

// The output (terminal_output.h) and the input and timer loop (terminal_input.h) as the PC's
// console: output is sent before every wait.
class TerminalConsole : public Console {
  public:
    TerminalConsole(int in_fd, int out_fd, PollClock& clock);
    ~TerminalConsole() override;
    TerminalConsole(const TerminalConsole&) = delete;
    TerminalConsole& operator=(const TerminalConsole&) = delete;

    void clear() override { output_.clear(); }
    void move_to(int column, int row) override { output_.move_to(column, row); }
    void write(std::string_view text) override { output_.write(text); }
    bool key_waiting() override;
    int read_key() override;
    void flush() override { output_.flush(); }
    // Keys typed meanwhile are gathered as they arrive, each stamped with its arrival, as the
    // PC's keyboard gathered them during a delay; a full buffer drops a key with a bell.
    void wait(unsigned ms) override;

    // Draws the whole screen again from what the program wrote (after fg or a resize).
    void repaint() { output_.repaint(); }
    // The program ends: the screen it left stays readable, also where the terminal was too
    // small to show it (see terminal_output.h).
    void finish() { output_.finish(); }

  private:
    TerminalOutput output_;
    TerminalInput input_;
};

// This process's terminal for as long as the session lives: standard input and output in the
// program's mode with the console on them, and the settings found at start given back at its
// end (and on every other way out, see terminal_mode).
class TerminalSession {
  public:
    explicit TerminalSession(PollClock& clock);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    TerminalConsole& console() { return console_; }

  private:
    struct Mode {
        Mode();  // enters the program's mode before the console starts
    } mode_;
    TerminalConsole console_;
};

}  // namespace adda
