// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal's settings and the signals that guard them.
#pragma once

namespace adda {

// Puts the terminal on in_fd into the mode the program needs (no echo, no line editing, no
// output processing, 8-bit characters, signals kept) and guarantees the settings found at start
// come back on every way out: a normal end, end of input, SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, every other signal whose default ends the process, and the fatal ones. A signal the
// parent left ignored stays ignored. Nothing is done when in_fd is not a terminal.
//
// The terminal is taken only when the program may: in the foreground of its controlling
// terminal, or on a terminal that is not its controlling one (setsid, su -c: tcgetpgrp says
// ENOTTY), which no job control guards and which is given back on every way out. In the
// background of its controlling terminal the program sets nothing and draws nothing: started
// there, it stops in enter() until it is brought to the foreground, and a continue in the
// background (bg) stops it again. SIGTSTP hands the shell the original settings; every
// continue in the foreground takes the program's mode back and asks for the screen to be
// drawn again. While stopped, a plain kill (SIGTERM, SIGHUP, SIGINT...) ends it at once.
namespace terminal_mode {
void enter(int in_fd);
// Puts the original settings back where the program may set the terminal; safe to call any
// number of times.
void restore();
bool active();
// In a process forked off the one that holds the terminal (a card's process under the
// operator's panel), which leaves the terminal to its parent: nothing is set or given back from
// this process any more, at its exit or on a signal, and the signals the mode took have their
// default actions again.
void forget();
// Readable when a signal asks the main flow to look again (a continue, a resize); -1 before
// enter().
int wake_fd();
// True once after a continue or a resize: the screen wants drawing again.
bool take_repaint();
}  // namespace terminal_mode

}  // namespace adda
