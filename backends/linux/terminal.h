// SPDX-License-Identifier: GPL-2.0-or-later
// The console on a Linux terminal: ANSI cursor addressing out, PC key codes in.
#pragma once

#include <cstdint>
#include <string>

#include "emulation/key_decoder.h"
#include "emulation/text_screen.h"
#include "services/console.h"

namespace adda {

// Puts the terminal on in_fd into the mode the program needs (no echo, no line editing, no
// output processing, 8-bit characters, signals kept) and guarantees the settings found at start
// come back on every way out: a normal end, end of input, SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, every other signal whose default ends the process, and the fatal ones. The terminal
// is touched only while the program is in the foreground, so a background or stopped program is
// never held up by it on its way out. A signal the parent left ignored stays ignored.
// SIGTSTP hands the shell the original settings; every continue in the foreground takes the
// program's mode back. Nothing is done when in_fd is not a terminal.
namespace terminal_mode {
void enter(int in_fd);
// Puts the original settings back if the program is in the foreground; safe to call any number
// of times.
void restore();
bool active();
// Readable when a signal asks the main flow to look again (a continue, a resize); -1 before
// enter().
int wake_fd();
// True once after a continue or a resize: the screen wants drawing again.
bool take_repaint();
}  // namespace terminal_mode

class TerminalConsole : public Console {
  public:
    TerminalConsole(int in_fd, int out_fd);
    ~TerminalConsole() override;
    TerminalConsole(const TerminalConsole&) = delete;
    TerminalConsole& operator=(const TerminalConsole&) = delete;

    void clear() override;
    void move_to(int column, int row) override;
    void write(std::string_view text) override;
    bool key_waiting() override;
    int read_key() override;
    void flush() override;
    // Keys typed meanwhile are gathered as they arrive, each stamped with its arrival, as the
    // PC's keyboard gathered them during a delay; a full buffer drops a key with a bell.
    void wait(Clock& clock, unsigned ms) override;

    // Draws the whole screen again from what the program wrote (after fg or a resize).
    void repaint();

  private:
    // Waits until deadline_ns on the monotonic clock (-1: no limit) for input, which is read
    // and decoded, or a wake-up from a signal. Input from a pipe is read only when keys are
    // wanted and there is room for them, so that none is lost.
    void wait_for_input(std::int64_t deadline_ns, bool want_keys);
    void read_input();
    [[noreturn]] void input_ended();

    int in_fd_;
    int out_fd_;
    int timer_fd_ = -1;  // the deadline of a wait, on the monotonic clock
    bool tty_;           // sequences are decoded only from a terminal; a pipe gives plain bytes
    KeyDecoder decoder_;
    TextScreen screen_;
    std::string out_;
};

// This process's terminal for as long as the session lives: standard input and output in the
// program's mode with the console on them, and the settings found at start given back at its
// end (and on every other way out, see terminal_mode).
class TerminalSession {
  public:
    TerminalSession();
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
