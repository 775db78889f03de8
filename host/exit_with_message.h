// SPDX-License-Identifier: GPL-2.0-or-later
// The die path: ending the program on a failure, with the screen and the terminal given back
// first.
//
// This is the one place below the program that reaches back up into the service table (pc())
// and the terminal's state: a failure deep in a backend (a register that cannot be reached, a
// record that cannot be written) has no caller to hand the screen back, so the die path sends
// what the installed console still holds and restores the terminal itself, as kilo's die()
// does. No other file of the backends or the emulation calls pc().
#pragma once

#include <functional>
#include <string>

namespace adda {

// What an unattended run does when the die path ends it: it is given the status and the line
// (the program's name, then the text, made printable) once the terminal is given back, writes
// the line and the run's final reports, and returns the exit status. Without one, the line goes
// to stderr and the program ends with the status.
using EndingHook = std::function<int(int status, const std::string& line)>;
void set_ending_hook(EndingHook hook);

// Sends what the console still holds, restores the terminal, writes one line to stderr (the
// program's name, then the formatted text, made printable) and exits with status.
[[noreturn]] void exit_with_message(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace adda
