// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal's settings and the signals that guard them.
#pragma once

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

}  // namespace adda
