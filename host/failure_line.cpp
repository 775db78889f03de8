// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/failure_line.h"

#include <unistd.h>

#include <cstdio>

#include "host/program_name.h"

namespace adda {

// The caller has to note terminal_was_raw before it restores the terminal, since afterwards the
// mode no longer shows it.
std::string start_failure_line(const RunFailure& failure, bool terminal_was_raw) {
    if (terminal_was_raw || isatty(STDERR_FILENO) != 0) {
        std::fputs("\n", stderr);
    }
    return error_line(failure.text);
}

}  // namespace adda
