// SPDX-License-Identifier: GPL-2.0-or-later
// --export: the runs the options of --stats select, with their figures, read from the store one
// at a time and written as they come (keeping/run_export), to standard output or a file.
#pragma once

namespace adda {

struct ProgramOptions;
// --export: reads the store the options name and writes the selected runs; the exit status.
int export_runs(const ProgramOptions& options);

}  // namespace adda
