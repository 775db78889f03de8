// SPDX-License-Identifier: GPL-2.0-or-later
// The line a run that failed ends with (see services/run_failure.h): written by the one place
// of each run that catches the failure, once the terminal is given back.
#pragma once

#include <string>

#include "services/run_failure.h"

namespace adda {

// The failure's line: the program's name, then its text made printable. The screen stays as it
// was: where the terminal was in the program's mode, or stderr is a terminal, a line end goes to
// stderr first, so that the line the caller writes stands on a line of its own below the cursor.
std::string start_failure_line(const RunFailure& failure, bool terminal_was_raw);

}  // namespace adda
