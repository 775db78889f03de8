// SPDX-License-Identifier: GPL-2.0-or-later
// The outcome of a run of several cards: each card's, from the summary its process left (or,
// when it left none, the one the batch makes of what the card told), and the batch's verdict,
// counts, exit status and summary over them.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cards/card_processes.h"
#include "cards/serials_file.h"
#include "formats/verdict_words.h"
#include "unattended/run_options.h"
#include "unattended/run_result.h"

namespace adda {

// What every card of a batch shares: for the results the batch makes of a card whose process
// left none, and for the store its rows are kept in.
struct BatchFacts {
    std::string id;
    RunOptions run;
    std::vector<std::string> command;
    std::string program;  // the program's name, as its lines begin
    std::string version;
    bool simulated = false;
    std::string store_target;  // empty: the runs are kept nowhere
    std::string outbox_path;
    std::int64_t started_unix_ms = 0;
};

// One card's outcome.
struct CardOutcome {
    BatchCard card;
    int status = -1;  // its exit status (1 where its summary says it failed)
    // Its JSON summary: its process's, or the one the batch made of it. Held apart, as lost is.
    std::unique_ptr<nlohmann::ordered_json> summary = std::make_unique<nlohmann::ordered_json>();
    // The result the batch made of it when its process left no summary (given up, killed);
    // null where it left one. Held apart, so that an outcome moves without a throw.
    std::unique_ptr<RunResult> lost;
    bool given_up = false;
    // The last line of a card whose process gave a verdict in its summary and then ended in an
    // error (a report it could not write, a signal): such a card is an error, whatever its
    // summary said. Empty for every other card.
    std::string ended_with;

    // A text of its summary ("verdict", "error"), or "" where it has none (null).
    std::string said(const char* key) const;
    // Its summary's verdict word, or "" where it has none.
    std::string verdict_word() const { return said("verdict"); }
};

// The card's result where its process gave no report of its own: its slot and serial, no
// reading, and neither an end nor an error yet.
RunResult card_result_without_report(const BatchFacts& facts, const BatchCard& card);

// The card's outcome once its process has ended or been given up (passed_on: the stop the batch
// passed on to it, or 0). A card that left no summary gets the batch's, with what it told and
// the line it ended with, and its row in the store, which its process could not end, is ended
// as its result says.
CardOutcome card_outcome(const BatchFacts& facts, const BatchCard& card, const CardProcess& process,
                         int passed_on, std::uint64_t deadline_ms);

// How many cards came out each way.
struct BatchCounts {
    int passed = 0;
    int failed = 0;
    int errors = 0;
    int incomplete = 0;  // cut short by a signal, figures so far
};
BatchCounts batch_counts(const std::vector<CardOutcome>& cards);

// The batch's verdict: incomplete when a signal stopped the batch (passed_on), else an error
// over an incomplete card over a failure over a pass. A card cut short by a signal of its own
// (sent to its process, not to the batch) leaves the batch incomplete too: never a pass or a
// fail over the cards that did end.
Verdict batch_verdict(const BatchCounts& counts, int passed_on);

// The batch's exit status from each card's: an error (any status but 0 and 1) over a limit
// failure (1) over a pass (0); of several errors, the first card's. 128+n when a signal ended
// the batch.
int batch_status(const std::vector<int>& card_statuses, int stop_signal);

// A card's verdict as the batch's line and page give it: "pass", "pass (marginal)", "fail: "
// with the failed checks in the run outcome's words ("fail: 3 of 25 readings above 60 %RH"),
// "error" or "incomplete".
std::string card_verdict_text(const CardOutcome& card);

// A card's line in the batch's summary: its slot, serial, verdict, readings and figures.
std::string card_line(const CardOutcome& card);

// The batch's summary: a line a card and the batch's line, or (json) one JSON object.
// limits: what its cards were judged by (limits_name).
std::string batch_summary(const std::vector<CardOutcome>& cards, const std::string& id,
                          const std::string& limits, int passed_on, bool json);

}  // namespace adda
