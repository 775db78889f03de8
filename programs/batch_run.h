// SPDX-License-Identifier: GPL-2.0-or-later
// Several cards in one unattended run (--all-cards, -s more than once): each card is tested in
// a process of its own, with its own lock, clock, limits and verdict, so that a card that fails,
// is busy, gone or never answers ends alone. The parent collects each card's outcome, prints a
// line per card and the batch's verdict, and writes the batch's reports. What the options ask
// of a batch, and the card's own options; the batch itself is cards/'s.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cards/batch_outcome.h"
#include "cards/serials_file.h"
#include "programs/program_options.h"
#include "programs/program_run.h"

namespace adda {

// What every card of a batch shares, from the options: a new batch id, the run asked for, the
// command line, the program and the store.
BatchFacts batch_facts(const ProgramOptions& options, CardKind kind);

// The run asks for several cards: --all-cards, or -s given more than once.
bool batch_wanted(const ProgramOptions& options);

// The options a batch cannot take, or that need a batch (--serials, --serial SLOT=SN with
// --all-cards); false with a one-line error.
bool check_batch_options(const ProgramOptions& options, std::string& error);

// The cards a batch tests: their slots, in order, each once, and the first -s that matched no
// card (empty: each matched one), which a batch must not pass over.
struct BatchCards {
    std::vector<std::string> slots;
    std::string unmatched;
};

// Every card cards_in finds on the bus (no slot) with --all-cards, else those each -s matches.
BatchCards batch_slots(
    const ProgramOptions& options,
    const std::function<std::vector<std::string>(const std::optional<PciSlot>&)>& cards_in);

// Each card's unit from the options' --serials and --serial SLOT=SN (assign_serials).
bool batch_serials(const ProgramOptions& options, std::vector<BatchCard>& cards,
                   std::string& error);

// Runs the batch over the cards (slots, in order). In each card's own process it returns
// nullopt, with options changed to that one card (its slot, serial and reports); the caller
// then runs it as a single card. In the batch's process it returns the batch's exit status.
std::optional<int> run_batch(ProgramOptions& options, const std::vector<std::string>& slots,
                             CardKind kind);

// The batch over the cards cards_in finds (batch_slots), as run_batch runs it; no card, or a -s
// that matches none, ends it before any card is driven: the not-found line, the slot's line and
// status 3, since a station that names a slot expects a unit there.
std::optional<int> start_batch(
    ProgramOptions& options,
    const std::function<std::vector<std::string>(const std::optional<PciSlot>&)>& cards_in,
    CardKind kind);

}  // namespace adda
