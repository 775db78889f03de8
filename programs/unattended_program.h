// SPDX-License-Identifier: GPL-2.0-or-later
// A main's unattended run: the signals that cut it short, the progress line, the summary on
// stdout (or stderr when the record goes to stdout), the JUnit report and the exit status.
#pragma once

#include <cstddef>
#include <optional>

#include "unattended/unattended_run.h"

namespace adda {

class RunKeeping;

struct RunOutput {
    bool json = false;  // the summary as one JSON object
    // The record's lines go to standard output (--log -, or --stream on descriptor 1): the
    // summary goes to stderr, and the progress line is cleared before each line of the record.
    bool record_on_stdout = false;
    // The results store the run is kept in (--store), or null.
    RunKeeping* keeping = nullptr;
    // A card's run of a batch: its number, from 0. Its JUnit report is then the batch's
    // testsuite of that number, with no XML declaration (junit_suite), and its page the body
    // of its section of the batch's page (run_page_body, its ids beginning "card-N-").
    std::optional<std::size_t> batch_index;
};

// Runs on the installed PC and returns the exit status: 0 passed, 1 a limit failed, 3 no card,
// 4 a summary, report or the store's row not written, 128+n cut short by signal n (after the
// summary of the readings so far). A failure during the passes (the register, the record or the
// output failed, status 4; the card busy, status 5, also when a signal ended the wait for it) is
// caught here: it writes the summary and the report too, with the verdict "error" and the line.
// setup.stop_signal and setup.progress are filled here.
int run_program(RunSetup setup, const RunOutput& output);

// Puts the unattended run's signal handling in place: SIGINT, SIGTERM, SIGHUP and a SIGALRM
// sent from outside end the run after the pass under way, with its summary and reports (a signal
// the parent left ignored stays ignored), and the program's own ticker gives up a write that
// waits after a stop. Called by the mains before anything is written to any output (the
// record's header on stdout), and by run_program(); once is enough.
void catch_run_signals();

// The signal that asked the unattended run to stop (SIGINT, SIGTERM, SIGHUP or SIGALRM), or 0; a
// wait for a card another program holds ends on it too.
int run_stop_signal();

// Called when this program's lock on the card is taken (at its first register access, after
// any --wait): the run's duration, its start and its readings' time begin now, and the time
// since the passes were to begin is the run's wait (JSON waited_s). Nothing outside a run.
void run_card_held();

}  // namespace adda
