// SPDX-License-Identifier: GPL-2.0-or-later
// The unattended run: the card probed as the menu probes it, then the loopback test's own
// pass again and again, with no screen, into the figures, the limits and a verdict.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/clock.h"
#include "unattended/run_chart.h"
#include "unattended/run_options.h"
#include "unattended/run_result.h"

namespace adda {

struct RunSetup {
    std::string program;  // "adda_test" or "adda_test_sim"
    std::string version;
    // The card is the simulator's: every result says so.
    bool simulated = false;
    std::vector<std::string> command;  // the program's argument vector, for the results
    // The line of a run that ended with status 4 before it began (its record could not be
    // opened): no card is probed, and the reports say so. Empty for a run.
    std::string failed_before_start;
    RunOptions options;
    // The clock the console waits on: the run's time, its duration and the pace of its passes.
    Clock* clock = nullptr;
    // The slot discovery read the card from ("0000:01:04.0"), asked once the card is found.
    std::function<std::string()> card_slot;
    // Milliseconds since 1970 on the wall clock, for the start and end of the run.
    std::function<std::int64_t()> unix_now_ms;
    // The signal that asks the run to stop, or 0; looked at before every pass.
    std::function<int()> stop_signal;
    // The progress line (a terminal's line, redrawn in place): shown after each reading with
    // the text of progress_text(), cleared at the end. Empty: no progress is shown.
    std::function<void(const std::string&)> show_progress;
    std::function<void()> clear_progress;
    // Called before each line of the record is written; empty: nothing to do first.
    std::function<void()> before_record_line;
    // The charts of the page (--html), fed with every reading; null: no page is asked for.
    RunChart* chart = nullptr;
};

// Probes for the card through the installed PC's BIOS, as the menu does, and fills in the card,
// the plan and the limits; false when no card was found (the result then says so).
bool probe_card(const RunSetup& setup, RunResult& result);

// Runs the passes on setup.clock after a probe that found the card, into result.
void run_passes(const RunSetup& setup, RunResult& result);

// The start of the readings in result: the run's clock and the wall clock's time, now. Again
// once the card is held, after a wait for it.
void note_run_start(const RunSetup& setup, RunResult& result);

// The end of the readings in result: the time they took and the wall clock's time, now. For a
// run that ends early too: where a RunFailure (services/run_failure.h) cuts the passes short,
// the program that catches it notes the end before it writes the results.
void note_run_end(const RunSetup& setup, RunResult& result);

// probe_card(), then run_passes() when it found the card.
bool run_unattended(const RunSetup& setup, RunResult& result);

// The text of the progress line after a reading.
std::string progress_text(const RunResult& result, const RunReading& last,
                          std::uint64_t elapsed_us);

}  // namespace adda
