// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/batch_run.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "adda_test/adda_test.h"
#include "cards/batch_outcome.h"
#include "cards/batch_reports.h"
#include "cards/card_processes.h"
#include "emulation/pci_slot.h"
#include "formats/printable.h"
#include "host/program_name.h"
#include "host/reading_stream.h"
#include "host/write_fully.h"
#include "programs/unattended_program.h"
#include "services/exit_status.h"
#include "store/run_store.h"
#include "unattended/run_outcome.h"

namespace adda {

// Turns one unattended run over several cards into one process per card and a single exit status.
// Options are checked first, then start_batch turns them into a list of slots and hands it to
// run_batch, which gives each card its serial, starts the processes, watches them and merges their
// outcomes. The function returns on two sides: a card's process gets nullopt and options narrowed
// to its card, while the batch's process gets a status. The position of a card in the list ties
// together its process, its report files and its outcome, so that order must not change once the
// serials are assigned.
BatchFacts batch_facts(const ProgramOptions& options, CardKind kind) {
    BatchFacts facts;
    facts.id = new_run_uuid();
    // Without a uuid the id is made of the process id and the monotonic time: process 4321 at
    // 98765 ms gives "4321-98765".
    if (facts.id.empty()) {
        facts.id = std::to_string(getpid()) + "-" + std::to_string(monotonic_ms());
    }
    facts.run = options.run;
    facts.command = options.command;
    facts.program = program_name();
    facts.version = kPackageVersion;
    facts.simulated = kind == CardKind::Simulated;
    facts.store_target = options.store_target;
    facts.outbox_path = options.outbox_path;
    return facts;
}

namespace {

// The options of a card's own process: its one slot, its serial and reports, its summary as
// JSON to the batch, and its side of the batch's pipes.
void card_options(ProgramOptions& options, const BatchCard& card, const BatchReports& reports,
                  std::size_t index, const std::string& batch_id, const CardSide& side) {
    // The text is a slot name that the card lookup returned, not what the user typed, so error
    // goes unread here.
    std::string error;
    PciSlot slot;
    parse_pci_slot(card.slot, slot, error);
    options.slot = slot;
    options.slot_text = card.slot;
    options.slot_texts = {card.slot};
    // With all_cards off and a single slot text, batch_wanted is false for these options, so the
    // card's process counts as a plain run of one card. The serial sources are emptied because the
    // card's own serial has already been worked out from them.
    options.all_cards = false;
    options.serial_texts.clear();
    options.serials_path.clear();
    options.run.serial = card.serial;
    options.run.junit_path = reports.card_junit_path(index);
    options.run.html_path = reports.card_page_path(index);
    options.json = true;
    options.batch_id = batch_id;
    options.batch_report_fd = side.report_fd;
    options.batch_index = index;
    options.stream_fd = side.stream_fd;
}

// Writes the batch's summary (to stderr with --stream, whose readings hold standard output);
// false, after a line on stderr, where it could not be written and no signal ended the batch.
bool write_summary(const ProgramOptions& options, const std::string& summary, int passed_on) {
    const int summary_fd = options.stream ? STDERR_FILENO : STDOUT_FILENO;
    // A failed write counts only when passed_on is 0. After a signal the function returns true
    // without a message, so the caller goes on to the status that batch_status made from the stop.
    if (const int err = write_fully(summary_fd, summary); err != 0 && passed_on == 0) {
        print_error_line(std::string("writing the summary to ") +
                         (options.stream ? "stderr" : "stdout") + " failed: " + std::strerror(err));
        return false;
    }
    return true;
}

// With --stream, a line that says a card or the batch is done, after the readings on standard
// output. A reader that went away is no fault of the batch's: its cards have said so already.
void stream_end(const std::string& line) {
    static_cast<void>(write_fully(STDOUT_FILENO, line));
}

}  // namespace

BatchCards batch_slots(
    const ProgramOptions& options,
    const std::function<std::vector<std::string>(const std::optional<PciSlot>&)>& cards_in) {
    BatchCards cards;
    std::vector<std::string>& slots = cards.slots;
    // Keeps the order of first appearance and drops repeats, since two -s may match the same card:
    // if the first finds X and Y and the second Y and Z, the list is X, Y, Z. A repeat left in
    // would start two processes for one card.
    const auto add = [&slots](const std::vector<std::string>& found) {
        for (const std::string& slot : found) {
            if (std::find(slots.begin(), slots.end(), slot) == slots.end()) {
                slots.push_back(slot);
            }
        }
    };
    if (options.all_cards) {
        add(cards_in(std::nullopt));
    }
    for (const std::string& text : options.slot_texts) {
        PciSlot slot;
        if (std::string error; parse_pci_slot(text, slot, error)) {
            const std::vector<std::string> found = cards_in(slot);
            // Only the first -s without a card is remembered, and the loop still goes on through
            // the rest. A text that does not parse adds no slot and is not reported as unmatched.
            if (found.empty() && cards.unmatched.empty()) {
                cards.unmatched = text;
            }
            add(found);
        }
    }
    return cards;
}

bool batch_wanted(const ProgramOptions& options) {
    // Counts the -s options given, not the cards they match: one -s that matches several cards is
    // no batch, while two that match the same card are a batch of one.
    return options.all_cards || options.slot_texts.size() > 1;
}

bool check_batch_options(const ProgramOptions& options, std::string& error) {
    // Checked ahead of the test for a batch, because --stream is held to the same rules in a run
    // of one card.
    if (options.stream) {
        if (!options.run.wanted() || options.run.from_record()) {
            error = "--stream: needs an unattended run (--samples or --duration)";
            return false;
        }
        // The first match in this order is the one named: with both --json and --log - given, the
        // message speaks of --json only.
        const char* other = options.json                    ? "--json"
                            : options.log_path == "-"       ? "--log -"
                            : options.run.junit_path == "-" ? "--junit -"
                            : options.run.html_path == "-"  ? "--html -"
                                                            : nullptr;
        if (other != nullptr) {
            error = std::string("--stream and ") + other + " both want standard output";
            return false;
        }
    }
    if (!batch_wanted(options)) {
        if (!options.serials_path.empty()) {
            error = "--serials: needs a run of several cards (--all-cards, or -s more than once)";
            return false;
        }
        return true;
    }
    const char* option = options.all_cards ? "--all-cards" : "-s more than once";
    if (!options.run.wanted() || options.run.from_record()) {
        error = std::string(option) + ": needs an unattended run (--samples or --duration)";
        return false;
    }
    if (options.all_cards && !options.slot_texts.empty()) {
        error = "--all-cards: takes no -s";
        return false;
    }
    if (!options.log_path.empty()) {
        error = std::string(option) + ": takes no --log (a record holds one card)";
        return false;
    }
    if (options.run.junit_path == "-" || options.run.html_path == "-") {
        error = std::string(option) + ": writes its reports to files, not to standard output";
        return false;
    }
    return true;
}

bool batch_serials(const ProgramOptions& options, std::vector<BatchCard>& cards,
                   std::string& error) {
    return assign_serials(options.serials_path, options.serial_texts, cards, error);
}

std::optional<int> run_batch(ProgramOptions& options, const std::vector<std::string>& slots,
                             CardKind kind) {
    std::vector<BatchCard> cards;
    cards.reserve(slots.size());
    for (const std::string& slot : slots) {
        cards.push_back({slot, ""});
    }
    // Serials are settled before the folder is made or a process started, so a bad serial option
    // ends the batch with nothing to undo.
    if (std::string error; !batch_serials(options, cards, error)) {
        print_error_line(error);
        return exit_status::kMisuse;
    }
    BatchFacts facts = batch_facts(options, kind);
    // The cards' own reports go to a folder of the batch's, which the batch's reports are made
    // of and which goes when they are written.
    BatchReports reports(facts, options.run.junit_path, options.run.html_path);
    // Listed before this batch makes its own folder, so that one is not among them. Folders left
    // behind are only reported and do not stop the run.
    for (const LeftBatchFolder& left : left_batch_folders()) {
        print_error_line(printable(left_batch_folder_line(left)));
    }
    if (std::string error; !reports.make_folder(error)) {
        print_error_line(error);
        return exit_status::kNoAccess;
    }
    std::vector<CardProcess> processes;
    processes.reserve(cards.size());
    // Empties the stdio buffers before the processes split; text still held in one would otherwise
    // be copied into each card's process and printed again there.
    std::fflush(nullptr);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        CardProcess process(options.run.limits);
        const CardStart start =
            start_card_process(process, processes, options.stream, cards[i].slot);
        // This branch runs in the card's process. Returning destroys its copy of reports, so that
        // copy is first told that the folder belongs to the batch, which still has to read the
        // cards' reports from it.
        if (start.in_card) {
            card_options(options, cards[i], reports, i, facts.id, start.side);
            reports.leave_to_the_batch();
            return std::nullopt;
        }
        if (!start.error.empty()) {
            print_error_line(start.error);
            return exit_status::kNoAccess;
        }
        processes.push_back(std::move(process));
    }
    // Reached only in the batch's process, once all the cards have been started.
    reports.start(cards);

    // The cards run; the batch reads what each hands back, passes a stop on to every one, and
    // gives up a card that outlives its deadline (a register access that never returns).
    facts.started_unix_ms = wall_clock_ms();
    const std::uint64_t deadline_ms = card_deadline_ms(options.run);
    // Each card's outcome as soon as it is done, and with --stream its end line after its
    // readings, so that a reader knows it is done before the others are.
    std::vector<std::optional<CardOutcome>> done(cards.size());
    const int passed_on =
        watch_card_processes(processes, deadline_ms, run_stop_signal, [&](std::size_t i, int stop) {
            done[i] = card_outcome(facts, cards[i], processes[i], stop, deadline_ms);
            if (options.stream) {
                // A reader of the stream always gets a verdict: an outcome with an empty verdict
                // word is shown with the word for Error.
                stream_end(ReadingStream::end_line(wall_clock_ms(), cards[i].slot,
                                                   done[i]->verdict_word().empty()
                                                       ? verdict_word(Verdict::Error)
                                                       : done[i]->verdict_word(),
                                                   done[i]->status));
            }
        });

    std::vector<CardOutcome> outcomes;
    std::vector<int> statuses;
    // Goes by the cards' order, not the order in which they finished, so the summary and reports
    // list them as batch_slots found them.
    for (std::size_t i = 0; i < cards.size(); ++i) {
        outcomes.push_back(
            done[i] ? std::move(*done[i])
                    : card_outcome(facts, cards[i], processes[i], passed_on, deadline_ms));
        statuses.push_back(outcomes.back().status);
        reports.add(i, outcomes.back());
    }
    const int status = batch_status(statuses, passed_on);
    const Verdict verdict = batch_verdict(batch_counts(outcomes), passed_on);
    const bool written = reports.finish(verdict);
    if (options.stream) {
        // The batch's own end line has an empty slot and carries the batch id, which tells it from
        // a card's line. Its status follows the same rule for unwritten reports as the return
        // below.
        stream_end(ReadingStream::end_line(
            wall_clock_ms(), "", verdict_word(verdict),
            !written && status == exit_status::kPassed ? exit_status::kNoAccess : status,
            facts.id));
    }
    if (!write_summary(options,
                       batch_summary(outcomes, facts.id, limits_name(facts.run.limits), passed_on,
                                     options.json),
                       passed_on)) {
        return exit_status::kNoAccess;
    }
    // Unwritten reports change the status only of a batch that passed: kPassed becomes kNoAccess,
    // while another status is kept because it says more about the cards. A summary that could not
    // be written, tested just above, gives kNoAccess whatever the cards' result.
    if (!written && status == exit_status::kPassed) {
        return exit_status::kNoAccess;
    }
    return status;
}

std::optional<int> start_batch(
    ProgramOptions& options,
    const std::function<std::vector<std::string>(const std::optional<PciSlot>&)>& cards_in,
    CardKind kind) {
    const BatchCards cards = batch_slots(options, cards_in);
    // One unmatched -s is enough to end the batch, even when others found cards. The second line
    // names that slot; when --all-cards finds nothing there is no slot to name, and only the first
    // line is printed.
    if (cards.slots.empty() || !cards.unmatched.empty()) {
        std::fprintf(stderr, "%s\n", CARD_NOT_FOUND);
        if (!cards.unmatched.empty()) {
            print_error_line("no card in slot '" + cards.unmatched + "'; see " + program_name() +
                             " --list");
        }
        return exit_status::kNoCard;
    }
    return run_batch(options, cards.slots, kind);
}

}  // namespace adda
