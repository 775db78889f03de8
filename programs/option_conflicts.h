// SPDX-License-Identifier: GPL-2.0-or-later
// The one check of the options against each other, once each has been read alone: --list and
// --json with what they cannot go with, the one standard output, and the unattended run's own
// options (check_run_options). A main's start asks it before anything is opened.
#pragma once

#include <string>
#include <vector>

#include "programs/program_options.h"
#include "unattended/run_options.h"

namespace adda {

// The unattended run's own options together: exactly one of --samples, --duration and
// --from-record when any run option is given, and each marginal band inside its limit. False
// with error when they do not fit.
bool check_run_options(const RunOptions& options, std::string& error);

// The one-line error for options that do not fit together, or "". other_outputs: the
// program's own output options (the simulator's --trace).
std::string option_conflict(const ProgramOptions& options,
                            const std::vector<OutputName>& other_outputs = {});

// The one-line error for limits on the command line while the limit set the station's
// configuration file (config_path) names is in force, or "". run.file_limits holds that set.
std::string station_set_conflict(const RunOptions& run, const std::string& config_path);

}  // namespace adda
