// SPDX-License-Identifier: GPL-2.0-or-later
// A failure that ends the run: a register that cannot be reached, a card that is gone or held
// by another program, a record or output that cannot be written. It is thrown where it happens
// and caught at one place of each run (the menu's, the unattended run's), which gives the
// terminal back, writes the line and the reports, and returns the status: nothing below the
// program's main ends the process.
#pragma once

#include <string>
#include <utility>

namespace adda {

struct RunFailure {
    RunFailure(int exit_status, std::string message)
        : status(exit_status), text(std::move(message)) {}

    int status;  // the exit status the run ends with (services/exit_status.h)
    // What went wrong, as formatted, not yet made printable; empty for an end that has no line
    // (the menu's input is gone).
    std::string text;
};

// Throws RunFailure{status, the formatted text}.
[[noreturn]] void throw_run_failure(int status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace adda
