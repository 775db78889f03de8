// SPDX-License-Identifier: GPL-2.0-or-later
// Several cards in one unattended run (--all-cards, -s more than once): each card is tested in
// a process of its own, with its own lock, clock, limits and verdict, so that a card that fails,
// is busy, gone or never answers ends alone. The parent collects each card's summary and
// report, prints a line per card and the batch's verdict, and writes the batch's reports.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "programs/program_options.h"
#include "programs/program_run.h"
#include "services/reading_log.h"
#include "store/run_store.h"

namespace adda {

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

struct BatchCard {
    std::string slot;  // "0000:01:04.0"
    std::string serial;
};

// The most a --serials file may hold: it has a line a card.
inline constexpr std::size_t kMaxSerialsFileBytes = std::size_t{1024} * 1024;

// Each card's unit: the --serials file's lines ("SLOT SERIAL", blank lines and lines that
// begin with # skipped), then each --serial SLOT=SN; a SLOT may be short ("01:04.0"). A
// serial given for a slot no card of the batch sits in, two for one card, or one serial for two
// cards, is an error.
bool batch_serials(const ProgramOptions& options, std::vector<BatchCard>& cards,
                   std::string& error);

// The lines of a --serials file as pairs of slot and serial; false with error naming the line.
bool parse_serials_text(const std::string& text,
                        std::vector<std::pair<std::string, std::string>>& out, std::string& error);

// The batch's exit status from each card's: an error (any status but 0 and 1) over a limit
// failure (1) over a pass (0); of several errors, the first card's. 128+n when a signal ended
// the batch.
int batch_status(const std::vector<int>& card_statuses, int stop_signal);

// What a card's process tells the batch as it goes, a line at a time on a pipe of its own (its
// row in the store once started, then each reading), so that the batch can end the card's row
// and say what it read when the card's process is stopped before it could (a register access
// that never returns). Each reading is handed on to inner too (null: none).
class BatchCardReport final : public ReadingLog {
  public:
    BatchCardReport(int fd, ReadingLog* inner) : fd_(fd), inner_(inner) {}
    void record(std::int16_t sample, double voltage, std::int16_t humidity) override;
    void register_read() override;
    // The row the card's run was started as: its key, attempt and card.
    static void row_started(int fd, const StoredRun& run);

  private:
    int fd_;
    ReadingLog* inner_;
};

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
