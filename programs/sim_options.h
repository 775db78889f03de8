// SPDX-License-Identifier: GPL-2.0-or-later
// The simulator's command line: the simulated hardware, then the options of the program.
#pragma once

#include <cstdint>
#include <string>

#include "pc/sim/sim_pc.h"
#include "programs/option_table.h"
#include "programs/program_options.h"

namespace adda {

// Adds the simulated hardware's options to rows; their values go to options. An option of the
// simulated PC is one row here. given, when not null, gets the name of the first of them that
// the command line holds ("--noise"); it stays as it was when there is none.
void add_sim_options(OptionTable& rows, SimPcOptions& options, std::string* given = nullptr);

// The whole command line: the hardware's options, the program's, then the checks that need all
// of them. On a bad option or value, returns false with a one-line message in error that names
// it (the options after it are still taken, so that the files they name are known); the
// hardware's options with --from-record, which reaches no simulated card, too.
bool parse_sim_options(int argc, const char* const* argv, SimPcOptions& options,
                       ProgramOptions& program, std::string& error);

// What --help prints.
std::string sim_help();

// In a run of the card at slot (one of a batch's), the sensor and faults --card gave it stand
// for the bus's sensor options, and its slot's seed (sim_slot_seed) for the default one when
// --seed is not given.
void use_card_sensor(SimPcOptions& options, const PciSlot& slot);

// The port the card's register answers at: the I/O base that the program's own discovery reads
// from the card's Base Address Registers, as the menu shows it; 0 when the bus has no card.
std::uint16_t sim_card_port(const SimPcOptions& options);

}  // namespace adda
