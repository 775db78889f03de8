// SPDX-License-Identifier: GPL-2.0-or-later
// What the program answers from the results store without running a test: --history (its
// texts are keeping/run_history's), --store-sync and --store-status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "programs/program_options.h"
#include "store/run_store.h"

namespace adda {

// The store's target of a run of a card or of --history, when --store gives none: the
// environment's, or the configuration file's, into options.store_target. The exit status when
// the program ends here, with its line on stderr: 2 for a configuration file not understood or
// --history with no store anywhere, 4 for one that cannot be read.
std::optional<int> take_store_target(ProgramOptions& options);

// --store-sync (forward what waits, and say what was done) or --store-status (how many runs
// wait, and why, and the folders earlier batches left behind), on stdout. 0, or 4 when runs still
// wait after --store-sync, or the outbox cannot be read (with the line on stderr).
int show_outbox(const ProgramOptions& options);

// --store's value in the command line, as it may be shown: a connection string without its
// password.
void hide_store_password(std::vector<std::string>& command);

// --history SERIAL: the unit's runs in the store, on stdout. Returns the exit status: 0, or 4
// when the store cannot be read (with its line on stderr).
int show_history(const ProgramOptions& options);

}  // namespace adda
