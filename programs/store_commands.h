// SPDX-License-Identifier: GPL-2.0-or-later
// What the program answers from the results store without running a test: --history.
#pragma once

#include <string>
#include <vector>

#include "programs/program_options.h"
#include "store/run_store.h"

namespace adda {

// The runs as --history lists them: a line for each, oldest first (attempt, start, verdict,
// readings and figures, station, part, lot and operator), or one JSON array of them.
std::string history_text(const std::string& serial, const std::vector<StoredRun>& runs);
std::string history_json(const std::vector<StoredRun>& runs);

// --history SERIAL: the unit's runs in the store, on stdout. Returns the exit status: 0, or 4
// when the store cannot be read (with its line on stderr).
int show_history(const ProgramOptions& options);

}  // namespace adda
