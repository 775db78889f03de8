// SPDX-License-Identifier: GPL-2.0-or-later
// The console on a Linux terminal: ANSI cursor addressing out, PC key codes in, waits on the
// clock it is given.
#pragma once

#include <unistd.h>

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

// The settings of the terminal a session takes and gives back: the process's own
// (terminal_mode.h), or a test's fake.
class TerminalSettings {
  public:
    TerminalSettings() = default;
    virtual ~TerminalSettings() = default;
    TerminalSettings(const TerminalSettings&) = delete;
    TerminalSettings& operator=(const TerminalSettings&) = delete;

    virtual void enter(int in_fd) = 0;
    virtual void restore() = 0;
    virtual bool active() const = 0;
};

// terminal_mode's settings and signals.
TerminalSettings& process_terminal_settings();

// This process's terminal for as long as the session lives: standard input and output in the
// program's mode with the console on them. The session is the one owner of the terminal's
// restore: the settings found at start are given back at its end, or by
// give_back_after_failure(), once either way. (terminal_mode's signal handlers and its atexit
// handler give them back only for a process that ends without coming back here.)
class TerminalSession {
  public:
    // Standard input and output, or the descriptors given, with the settings given.
    explicit TerminalSession(PollClock& clock,
                             TerminalSettings& settings = process_terminal_settings(),
                             int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO);
    ~TerminalSession();
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    TerminalConsole& console() { return console_; }

    // The run failed: what the console holds is sent and the settings found at start are given
    // back, the screen left as it is (a screen too small for it is not written out as lines);
    // the session's end then does nothing more. True when the program's mode was on.
    bool give_back_after_failure();

  private:
    struct Mode {
        // Enters the program's mode before the console starts.
        Mode(TerminalSettings& terminal, int in_fd);
        TerminalSettings& settings;
    } mode_;
    TerminalConsole console_;
    bool given_back_ = false;
};

}  // namespace adda
