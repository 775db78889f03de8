// SPDX-License-Identifier: GPL-2.0-or-later
// The simulator's command line: the simulated hardware, then the options of the program.
#pragma once

#include <string>

#include "backends/sim/sim_pc.h"
#include "programs/program_options.h"

namespace adda {

// Parses the command line. On a bad option or value, returns false with a one-line message in
// error that names it.
bool parse_sim_options(int argc, const char* const* argv, SimPcOptions& options,
                       ProgramOptions& program, std::string& error);

std::string sim_usage();

}  // namespace adda
