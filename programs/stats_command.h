// SPDX-License-Identifier: GPL-2.0-or-later
// --stats: the runs the options select read from the store and handed to the line's figures
// (line/), which are printed, or written as a page.
#pragma once

#include <string>
#include <vector>

#include "line/line_stats.h"
#include "store/run_store.h"

namespace adda {

// The store's rows as the line reads them.
std::vector<LineRun> line_runs(const std::vector<StoredRun>& runs);

struct ProgramOptions;
// The runs the options select (--since, --until, --station, --part, --lot, --limits-version),
// each read with the figures named.
RunSelection stats_selection(const ProgramOptions& options, std::vector<std::string> figure_names);
// --stats: reads the store the options name and prints the groups' figures; the exit status.
int show_stats(const ProgramOptions& options);

}  // namespace adda
