// SPDX-License-Identifier: GPL-2.0-or-later
#include "cards/batch_outcome.h"

#include <unistd.h>

#include <memory>
#include <sstream>

#include "formats/number_text.h"
#include "formats/printable.h"
#include "formats/signal_text.h"
#include "host/program_name.h"
#include "keeping/run_keeping.h"
#include "measurements/measurements.h"
#include "services/exit_status.h"
#include "store/run_store.h"
#include "unattended/run_report.h"

namespace adda {

namespace {

// Turns each ended card process into a CardOutcome, then folds the outcomes into counts, a
// verdict, an exit status and a text or JSON summary. card_outcome comes first: it parses the
// process's output as JSON or builds a substitute from what the card told, so the later functions
// read one summary object whichever way it came about. It also settles the status and ended_with,
// which batch_counts and card_verdict_text rely on. The summary's fields are checked for presence
// and type before they are read, since the text comes from another process.
std::string this_host() {
    // The buffer is zeroed and its last byte held back from the call, so a name cut short still
    // ends in a null.
    char name[256] = {};
    return gethostname(name, sizeof name - 1) == 0 ? std::string(name) : "localhost";
}

// The card's run as the batch knows it when its process left no summary (given up, killed):
// what the card told of itself, its readings so far; the caller says how it ended.
RunResult lost_result(const BatchFacts& facts, const BatchCard& card, const CardTold& told) {
    RunResult result;
    result.host = this_host();
    result.started_unix_ms = facts.started_unix_ms;
    result.ended_unix_ms = wall_clock_ms();
    result.program = facts.program;
    result.version = facts.version;
    result.simulated = facts.simulated;
    result.report_program = result.simulated ? result.program : "adda_test";
    result.card = told.row_card();
    // Must follow the assignment of the whole card above, which would overwrite the slot; the
    // batch's own slot stands over the one the card told.
    result.card.slot = card.slot;
    result.serial = card.serial;
    result.operator_name = facts.run.operator_name;
    result.part = facts.run.part;
    result.lot = facts.run.lot;
    result.station = facts.run.station.empty() ? result.host : facts.run.station;
    result.command = facts.command;
    result.planned_samples = facts.run.samples;
    result.planned_s = facts.run.duration_s;
    result.tally = told.tally();
    return result;
}

// Ends the card's row that its process started but could not end, with result as its end.
bool end_card_row(const BatchFacts& facts, const CardTold& told, const RunResult& result,
                  std::string& error) {
    std::unique_ptr<RunStore> store = open_store({facts.store_target, facts.outbox_path}, error);
    if (!store) {
        return false;
    }
    RunKeeping keeping(std::move(store));
    keeping.set_batch(facts.id);
    // The uuid and attempt are those the card's process told, so that finish applies to the row it
    // started and not to a new one.
    keeping.resume(told.row_uuid(), told.row_attempt());
    if (!keeping.finish(result, error)) {
        return false;
    }
    keeping.after_verdict();
    return true;
}

// The last line the card's process wrote to its standard error, or how the batch ended it.
std::string last_line(const BatchCard& card, const CardProcess& process, int passed_on,
                      std::uint64_t deadline_ms) {
    // Asked before given_up, so a process with both flags set gets the signal's wording. Either
    // flag replaces whatever the process wrote to its standard error.
    if (process.stopped) {
        return program_name() + std::string(": card ") + card.slot + " did not end within " +
               std::to_string(kStopGraceMs / 1000) + " s of " + signal_name(passed_on) +
               "; stopped";
    }
    // Whole seconds by integer division: a deadline of 2500 ms reads "2 s".
    if (process.given_up) {
        return program_name() + std::string(": card ") + card.slot + " did not answer within " +
               std::to_string(deadline_ms / 1000) + " s; given up";
    }
    // Empty lines are skipped, so "a\nb\n\n" gives "b" and not "". The result stays empty when
    // nothing was written, and card_outcome then words the ending itself.
    std::string last;
    std::istringstream err(process.err);
    for (std::string line; std::getline(err, line);) {
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

// Null counts as no number, so a figure missing from the summary prints as "-".
std::string fixed_text(const nlohmann::ordered_json& value, int decimals) {
    if (!value.is_number()) {
        return "-";
    }
    return fixed(value.get<double>(), decimals);
}

// The messages of a summary's list of limit entries ("failures", "marginal"), joined by "; ",
// as the run's outcome worded them.
std::string summary_messages(const nlohmann::ordered_json& summary, const char* key) {
    std::string out;
    // The key is looked for first because operator[] on a const JSON object must not be given a
    // missing key. A missing list and an empty one both give "", which card_verdict_text takes as
    // nothing to say.
    if (!summary.contains(key) || !summary[key].is_array()) {
        return out;
    }
    for (const nlohmann::ordered_json& entry : summary[key]) {
        if (entry.is_object() && entry.contains("message") && entry["message"].is_string()) {
            out += (out.empty() ? "" : "; ") + entry["message"].get<std::string>();
        }
    }
    return out;
}

}  // namespace

std::string card_verdict_text(const CardOutcome& card) {
    // A bad ending outranks the summary: a card whose summary says "pass" but whose process then
    // ended with an error line reads "error: " and that line.
    if (!card.ended_with.empty()) {
        return std::string(verdict_word(Verdict::Error)) + ": " + printable(card.ended_with);
    }
    std::string verdict = card.verdict_word();
    if (verdict.empty()) {
        return verdict_word(Verdict::Error);
    }
    if (says(verdict, Verdict::Fail)) {
        const std::string failed = summary_messages(*card.summary, "failures");
        // A failure with no messages stays the bare word, without a trailing colon.
        return failed.empty() ? verdict : verdict + ": " + printable(failed);
    }
    if (says(verdict, Verdict::Pass) && !summary_messages(*card.summary, "marginal").empty()) {
        return verdict + " (marginal)";
    }
    return verdict;
}

std::string CardOutcome::said(const char* key) const {
    // A value of another type, null included, gives "" where get<std::string> would throw. The
    // summary pointer must be set, which it no longer is in an outcome that has been moved from.
    return summary->contains(key) && (*summary)[key].is_string()
               ? (*summary)[key].get<std::string>()
               : std::string();
}

RunResult card_result_without_report(const BatchFacts& facts, const BatchCard& card) {
    RunResult result;
    result.program = facts.program;
    result.version = facts.version;
    result.simulated = facts.simulated;
    result.report_program = result.simulated ? result.program : "adda_test";
    result.host = this_host();
    result.started_unix_ms = result.ended_unix_ms = wall_clock_ms();
    result.card.slot = card.slot;
    result.serial = card.serial;
    result.tally = RunTally(facts.run.limits);
    return result;
}

CardOutcome card_outcome(const BatchFacts& facts, const BatchCard& card, const CardProcess& process,
                         int passed_on, std::uint64_t deadline_ms) {
    CardOutcome outcome;
    outcome.card = card;
    outcome.status = process.status;
    outcome.given_up = process.given_up;
    const std::string line = last_line(card, process, passed_on, deadline_ms);
    nlohmann::ordered_json& summary = *outcome.summary;
    // With exceptions off, output that is empty, cut short or mixed with other text gives a
    // discarded value instead of a throw. The summary is a reference into the outcome, so this and
    // the later assignments fill it directly.
    summary = nlohmann::ordered_json::parse(process.out, nullptr, false);
    if (summary.is_discarded() || !summary.is_object()) {
        // A card whose process left no summary: the batch says how it ended, with what it read.
        RunResult lost = lost_result(facts, card, process.told);
        if (process.stopped) {
            // Ended by the signal, as the other cards are.
            lost.signal = passed_on;
        } else {
            lost.error = line.empty() ? program_name() + std::string(": card ") + card.slot +
                                            " ended with status " + std::to_string(process.status)
                                      : line;
        }
        // The substitute is written and parsed back through json_summary, so the code below reads
        // it just as it reads a process's own.
        summary = nlohmann::ordered_json::parse(json_summary(lost), nullptr, false);
        // Its row in the store, which its process could not end: ended as an error.
        if (!process.told.row_uuid().empty() && !facts.store_target.empty()) {
            // A copy, so that the line filled in as the error of a stopped card reaches only the
            // store's row; the outcome and its summary keep the signal alone.
            RunResult row = lost;
            if (row.error.empty()) {
                row.error = line;
            }
            // A store that fails costs only a printed line; the card's outcome is still returned.
            if (std::string error; !end_card_row(facts, process.told, row, error)) {
                print_error_line("card " + card.slot + ": " + printable(error));
            }
        }
        // Moved only here, after the summary and the row have been made from it.
        outcome.lost = std::make_unique<RunResult>(std::move(lost));
    }
    // Only an empty slot is filled in; one the process named is kept.
    if (summary.contains("card") && summary["card"].is_object() &&
        summary["card"]["slot"].is_string() && summary["card"]["slot"].get<std::string>().empty()) {
        summary["card"]["slot"] = card.slot;
    }
    // A process may end with 0 although its summary says fail. The status is corrected here
    // because batch_counts tells a pass from a failure by it.
    if (outcome.status == exit_status::kPassed && says(outcome.verdict_word(), Verdict::Fail)) {
        outcome.status = exit_status::kLimitFailed;
    }
    // For example, status 2 after a summary saying "pass" sets ended_with to the last error line.
    // A summary that already says error or incomplete needs none. The fallback wording keeps
    // ended_with from being empty here, since card_verdict_text tests it for that.
    if (!outcome.lost && outcome.status != exit_status::kPassed &&
        outcome.status != exit_status::kLimitFailed &&
        (says(outcome.verdict_word(), Verdict::Pass) ||
         says(outcome.verdict_word(), Verdict::Fail))) {
        outcome.ended_with = line.empty()
                                 ? program_name() + std::string(": card ") + card.slot +
                                       " ended with status " + std::to_string(outcome.status)
                                 : line;
    }
    return outcome;
}

BatchCounts batch_counts(const std::vector<CardOutcome>& cards) {
    BatchCounts counts;
    for (const CardOutcome& card : cards) {
        // The verdict is asked before the status, so a card cut short is not counted as an error
        // for its nonzero status. Each card lands in exactly one count.
        if (says(card.verdict_word(), Verdict::Incomplete)) {
            ++counts.incomplete;
        } else if (card.status == exit_status::kPassed) {
            ++counts.passed;
        } else if (card.status == exit_status::kLimitFailed) {
            ++counts.failed;
        } else {
            ++counts.errors;
        }
    }
    return counts;
}

Verdict batch_verdict(const BatchCounts& counts, int passed_on) {
    if (passed_on != 0) {
        return Verdict::Incomplete;
    }
    if (counts.errors != 0) {
        return Verdict::Error;
    }
    if (counts.incomplete != 0) {
        return Verdict::Incomplete;
    }
    // Counts that are all zero, as for an empty list of cards, give a pass.
    return counts.failed != 0 ? Verdict::Fail : Verdict::Pass;
}

int batch_status(const std::vector<int>& card_statuses, int stop_signal) {
    if (stop_signal != 0) {
        // Signal 15, for example, gives 143, whatever the cards' own statuses.
        return 128 + stop_signal;
    }
    int status = exit_status::kPassed;
    for (const int card : card_statuses) {
        if (card != exit_status::kPassed && card != exit_status::kLimitFailed) {
            // The first error ends the search, while a failure is only remembered, as an error may
            // still follow: 1, 0, 3, 2 gives 3.
            return card;
        }
        if (card == exit_status::kLimitFailed) {
            status = card;
        }
    }
    return status;
}

std::string card_line(const CardOutcome& card) {
    const nlohmann::ordered_json& s = *card.summary;
    // A missing block or key gives null, which fixed_text prints as "-", so the line keeps its
    // columns.
    const auto figure = [&](const char* block, const char* key) {
        return s.contains(block) && s[block].is_object() && s[block].contains(key)
                   ? s[block][key]
                   : nlohmann::ordered_json();
    };
    std::string line = "card " + card.card.slot + "  serial " +
                       (card.card.serial.empty() ? "-" : printable(card.card.serial)) + "  " +
                       card_verdict_text(card);
    line += "  readings " +
            (s.contains("readings") && s["readings"].is_number() ? s["readings"].dump() : "0");
    // Each check's point, as the line's figures take it: "humidity mean 45.00 %RH", "noise 12
    // counts".
    for (const CheckRow& check : user_checks()) {
        if (!check.point) {
            continue;
        }
        // The quantity's name picks the block and the statistic's key the figure in it; both must
        // match the keys the summary was written with, or the figure prints as "-".
        const QuantityRow& q = quantity_row(check.quantity);
        line += std::string("  ") + check.name +
                (*check.point == Statistic::Mean ? " mean " : " ") +
                fixed_text(figure(q.name, statistic_key(*check.point)), check.point_decimals) +
                " " + q.unit;
    }
    // card_verdict_text does not read the summary's error text, so it is added here.
    if (const std::string error = card.said("error"); !error.empty()) {
        line += "  (" + printable(error) + ")";
    }
    return line + "\n";
}

std::string batch_summary(const std::vector<CardOutcome>& cards, const std::string& id,
                          const std::string& limits, int passed_on, bool json) {
    const BatchCounts counts = batch_counts(cards);
    const std::string verdict = verdict_word(batch_verdict(counts, passed_on));
    if (json) {
        nlohmann::ordered_json out;
        out["batch"] = {{"id", id},
                        {"verdict", verdict},
                        {"limits_name", limits},
                        {"cards", cards.size()},
                        {"passed", counts.passed},
                        {"failed", counts.failed},
                        {"errors", counts.errors},
                        {"incomplete", counts.incomplete}};
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const CardOutcome& card : cards) {
            // Each summary goes in as it stands; a corrected status or an ended_with shows only in
            // the batch's counts and verdict.
            list.push_back(*card.summary);
        }
        out["cards"] = list;
        // By default dump throws on text that is not valid UTF-8; here the bad bytes are replaced,
        // so one card's odd text cannot lose the whole summary. The indent of -1 keeps it on one
        // line.
        return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    }
    std::string lines;
    for (const CardOutcome& card : cards) {
        lines += card_line(card);
    }
    // The incomplete count is left out when zero, while the JSON form always carries it.
    return lines + "batch " + verdict + "  " + std::to_string(cards.size()) +
           " cards: " + std::to_string(counts.passed) + " pass, " + std::to_string(counts.failed) +
           " fail, " + std::to_string(counts.errors) + " error" +
           (counts.incomplete != 0 ? ", " + std::to_string(counts.incomplete) + " incomplete"
                                   : "") +
           "  id " + id + "  limits " + limits + "\n";
}

}  // namespace adda
