// SPDX-License-Identifier: GPL-2.0-or-later
// --panel: the operator's panel over every card the PC carries (or those -s names), each set of
// units tested as a batch tests its cards, each card in a process of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulation/pci_slot.h"
#include "programs/program_options.h"
#include "programs/program_run.h"

namespace adda {

// The options --panel cannot take (a serial, a batch, a report or output on standard output);
// false with a one-line error.
bool take_panel_options(ProgramOptions& options, std::string& error);

// The station's configuration for the panel (options.panel_config), and the run's operator,
// station, part, lot and length pre-filled from it where the command line gives none; where
// neither gives a length, a card's run is 25 readings. The exit status when the program ends
// here, with its line on stderr: a file not understood (2), a file or a folder of reports that
// cannot be read or written (4).
std::optional<int> prepare_panel(ProgramOptions& options);

// Runs the panel over the cards cards_in finds. In a card's own process it returns nullopt,
// with options changed to that one card (its slot and serial, its summary as JSON to the
// panel); the caller then runs it as a single card. In the panel's process it returns the
// panel's exit status: 0 once the operator left, 128+n after a signal, 3 with no card.
std::optional<int> start_panel(
    ProgramOptions& options,
    const std::function<std::vector<std::string>(const std::optional<PciSlot>&)>& cards_in,
    CardKind kind);

}  // namespace adda
