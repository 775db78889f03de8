// SPDX-License-Identifier: GPL-2.0-or-later
// A run of several cards: which cards, each card's unit, and the batch's exit status.
#include "programs/batch_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cards/batch_outcome.h"
#include "cards/card_pipe.h"
#include "cards/card_processes.h"
#include "services/exit_status.h"
#include "tests/support/temp_dir.h"
#include "unattended/run_report.h"

namespace adda {
namespace {

// Each card's exit status goes in and one status for the batch comes out. A status above 1
// outranks the 1 of a failed card wherever it stands in the list: {1, 0, 4} gives 4. Of several
// such statuses the earliest in card order is taken, not the largest or the last.
TEST(BatchStatus, TheWorstOfTheCardsErrorOverFailureOverPass) {
    struct Case {
        std::vector<int> cards;
        // The signal that stopped the batch, 0 for none. It outranks the cards' own statuses: {0,
        // 1} with SIGTERM gives 128 + 15 = 143, the form a shell uses for a process ended by a
        // signal.
        int stop;
        int batch;
    };
    const Case cases[] = {
        {{0, 0, 0}, 0, 0}, {{0, 1, 0}, 0, 1},
        {{1, 0, 4}, 0, 4}, {{0, 5, 4, 1}, 0, 5},  // of several errors, the first card's
        {{0, 3}, 0, 3},    {{0, 1}, SIGTERM, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batch_status(c.cards, c.stop), c.batch) << ::testing::PrintToString(c.cards);
    }
}

// The order of rank is signal, error, incomplete, failure, pass. The counts do not weigh against
// each other: one error beside three incomplete cards is still Error, and one incomplete card
// beside a pass and a failure is Incomplete.
TEST(BatchVerdict, AnErrorOverAnIncompleteCardOverAFailureOverAPass) {
    struct Case {
        BatchCounts counts;  // passed, failed, errors, incomplete
        // The number of the signal that stopped the batch, 0 when it ran to its end.
        int passed_on = 0;
        Verdict verdict = Verdict::Pass;
    };
    const Case cases[] = {
        {{3, 0, 0, 0}, 0, Verdict::Pass},
        {{2, 1, 0, 0}, 0, Verdict::Fail},
        {{1, 1, 0, 1}, 0, Verdict::Incomplete},
        {{1, 1, 1, 1}, 0, Verdict::Error},
        {{0, 0, 1, 3}, 0, Verdict::Error},
        {{1, 0, 1, 0}, 0, Verdict::Error},
        // A batch stopped by a signal is incomplete, whatever its cards did.
        {{1, 1, 1, 0}, SIGTERM, Verdict::Incomplete},
        {{2, 0, 0, 0}, SIGINT, Verdict::Incomplete},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batch_verdict(c.counts, c.passed_on), c.verdict)
            << c.counts.passed << " pass, " << c.counts.failed << " fail, " << c.counts.errors
            << " error, " << c.counts.incomplete << " incomplete, signal " << c.passed_on;
    }
}

// A card's verdict on the batch's line: a failure with the words of its run's outcome, a
// marginal pass as such; the other verdicts as they are.
TEST(BatchOutcome, ACardsVerdictSaysWhyItFailedAndAMarginalPass) {
    // Builds a summary's list of limit entries, one for each message; the limit's name and the
    // count of readings are the same in each.
    const auto entries = [](std::initializer_list<const char*> messages) {
        // Made an array explicitly so that no messages give [] and not null: the case of a summary
        // without the list passes a null and has to differ from an empty list.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const char* message : messages) {
            list.push_back({{"limit", "humidity"}, {"readings", 2}, {"message", message}});
        }
        return list;
    };
    struct Case {
        // nullptr becomes a JSON null in the summary, which is read as an error and not as a pass.
        const char* verdict;
        nlohmann::ordered_json failures;
        // Marginal entries change the text of a pass alone: the failed card that also has one
        // shows its failures, joined by "; ", and no word of the marginal entry.
        nlohmann::ordered_json marginal;
        const char* text;
    };
    const Case cases[] = {
        {"pass", entries({}), entries({}), "pass"},
        {"pass", entries({}), entries({"2 of 4 readings above 55 %RH"}), "pass (marginal)"},
        {"fail", entries({"2 of 4 readings above 60 %RH"}), entries({}),
         "fail: 2 of 4 readings above 60 %RH"},
        {"fail", entries({"2 of 4 readings above 60 %RH", "noise of 50 counts above 40 counts"}),
         entries({"1 of 4 readings above 2.5 V"}),
         "fail: 2 of 4 readings above 60 %RH; noise of 50 counts above 40 counts"},
        {"fail", nlohmann::ordered_json(), entries({}), "fail"},  // a summary without the list
        {"incomplete", entries({"1 of 1 readings above 60 %RH"}), entries({}), "incomplete"},
        {"error", entries({}), entries({}), "error"},
        {nullptr, entries({}), entries({}), "error"},  // no verdict at all
    };
    for (const Case& c : cases) {
        CardOutcome card;
        card.card = BatchCard{"0000:01:04.0", "S1"};
        *card.summary = {
            {"verdict", c.verdict ? nlohmann::ordered_json(c.verdict) : nlohmann::ordered_json()},
            {"failures", c.failures},
            {"marginal", c.marginal}};
        EXPECT_EQ(card_verdict_text(card), c.text) << card.summary->dump();
        // rfind with position 0 can match at the start alone, so this checks how the line begins
        // and leaves the rest open. The summary holds no count of readings, and the line then
        // shows 0.
        EXPECT_EQ(card_line(card).rfind(
                      std::string("card 0000:01:04.0  serial S1  ") + c.text + "  readings 0", 0),
                  0U)
            << card_line(card);
    }
}

TEST(BatchOutcome, ACardWhoseProcessEndedInAnErrorAfterItsVerdictIsAnError) {
    // A card that passed and then could not write its report, or was killed once its summary
    // was out: its line and page say error with its last line, as its count does.
    struct Case {
        const char* verdict;
        // The process's exit status, which can overrule the verdict in its summary: 4 turns both a
        // pass and a fail into an error, and 137 (128 + 9, SIGKILL) turns a pass into one. An
        // incomplete card that ended with 143 (128 + 15, SIGTERM) stays incomplete.
        int status;
        // What the process wrote on stderr. Its line becomes the reason after "error: "; when it
        // is empty the reason is made from the status.
        const char* err;
        const char* text;
    };
    const Case cases[] = {
        {"pass", 4, "adda_test_sim: --html: cannot write r.html: No space left on device\n",
         "error: adda_test_sim: --html: cannot write r.html: No space left on device"},
        {"fail", 4, "x: --junit: cannot write r.xml: Read-only file system\n",
         "error: x: --junit: cannot write r.xml: Read-only file system"},
        {"pass", 137, "", "error: "},  // no line: the status it ended with
        {"pass", 0, "", "pass"},
        {"fail", 1, "", "fail"},
        {"incomplete", 143, "", "incomplete"},
    };
    BatchFacts facts;
    facts.program = "adda_test_sim";
    for (const Case& c : cases) {
        // No process is started: its output, error text and status are filled in by hand, as they
        // would be once a card had ended.
        CardProcess process{RunLimits{}};
        process.out = nlohmann::ordered_json{{"verdict", c.verdict}}.dump();
        process.err = c.err;
        process.status = c.status;
        std::vector<CardOutcome> cards;
        cards.push_back(card_outcome(facts, BatchCard{"0000:01:04.0", "S1"}, process, 0, 60000));
        const std::string text = card_verdict_text(cards[0]);
        // Compared as a prefix, because the row with status 137 gives no more than "error: "; the
        // check below looks for the rest of that text.
        EXPECT_EQ(text.rfind(c.text, 0), 0U) << c.verdict << " " << c.status << ": " << text;
        if (std::string(c.err).empty() && c.status == 137) {
            EXPECT_NE(text.find("ended with status 137"), std::string::npos) << text;
        }
        // The line says what the card is counted as.
        EXPECT_EQ(batch_counts(cards).errors, text.rfind("error", 0) == 0 ? 1 : 0) << text;
    }
}

// The batch puts each card's suite in one document, so the suite made for it has to match the
// card's own report in all but its opening attributes.
TEST(BatchReports, ACardsSuiteIsItsReportsSuiteNumberedInTheBatch) {
    RunResult result;
    result.program = "adda_test_sim";
    result.report_program = "adda_test_sim";
    result.card.slot = "0000:01:04.0";
    result.serial = "SN 7";
    // A tally with no readings is enough here, as the two texts are compared with each other and
    // not with fixed figures.
    result.tally = RunTally(RunLimits{});
    const std::string report = junit_report(result);
    const std::string suite = junit_suite(result, 3);
    // The same suite, with no declaration, its package its name and its number in the batch.
    const std::string head = "<testsuite package=\"adda_test_sim 0000:01:04.0 SN 7\" id=\"3\" ";
    // Fatal on a mismatch, since the next check cuts head.size() characters off the suite: with
    // another beginning the cut would fall in the wrong place, and on a shorter text substr would
    // throw.
    ASSERT_EQ(suite.rfind(head, 0), 0U) << suite;
    EXPECT_EQ(report, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite " +
                          suite.substr(head.size()));
}

// Goes through the pipe with the card's writer at one end and the batch's reader, CardTold, at the
// other. One process does both in turn, which works because the few lines written fit in the
// pipe's buffer; a larger amount would block the writes with nobody reading.
TEST(CardPipe, WhatACardTellsTheBatchReadsBackExactlyWhateverTheReadsCutIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    StoredRun row;
    row.uuid = "9b2c-row";
    row.attempt = 3;
    row.io_base = 0xE020;
    row.irq = 10;
    BatchCardReport::row_started(fds[1], row);
    BatchCardReport told(fds[1], nullptr);
    // A voltage whose decimal text would round: the batch's figures are the card's own.
    const double voltage = 3.3 * 1711 / 4095;
    told.record(1711, voltage, 41);
    // Values below zero have to survive as well: this reading gives the minimum of the sample (-1)
    // and of the humidity (-9), while the first one gives the highest voltage.
    told.record(-1, 0.0, -9);
    // Closed before the reading starts: read returns 0, which ends the loop below, once no write
    // end is open. Left open, the loop would wait for ever.
    close(fds[1]);
    std::string bytes;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // The same bytes are given one at a time, in sevens and all at once. Pieces of 1 and 7 split
    // lines in the middle, so the reader has to keep an unfinished line until its end arrives.
    // Each size starts with a new CardTold, or the readings would add up over the rounds.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, bytes.size()}) {
        CardTold batch(RunLimits{});
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // substr shortens the last piece to what is left, so the length need not be a multiple
            // of piece.
            batch.take(bytes.substr(at, piece));
        }
        EXPECT_EQ(batch.row_uuid(), "9b2c-row") << piece;
        EXPECT_EQ(batch.row_attempt(), 3);
        EXPECT_EQ(batch.row_card().io_base, 0xE020);
        EXPECT_EQ(batch.row_card().irq, 10);
        ASSERT_EQ(batch.tally().readings(), 2U) << piece;
        EXPECT_EQ(batch.tally().sample().min(), -1);
        // Compared for exact equality and not with a tolerance: the voltage has to come back as
        // the same double, bit for bit.
        EXPECT_EQ(batch.tally().voltage().max(), voltage);
        EXPECT_EQ(batch.tally().humidity().min(), -9);
    }
}

// First the lines a CardWait writes, "wait" when it is made and "waited" when it goes out of
// scope, then how the reader turns the times at which they arrive into a sum. The second CardWait
// has no descriptor (-1) and adds nothing to the pipe.
TEST(CardPipe, TheTimeACardWaitsForTheStoreOrAReaderIsAddedUpAsItIsTold) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    { const CardWait wait(fds[1]); }
    { const CardWait none(-1); }
    close(fds[1]);
    char buffer[64];
    // One read is enough: the 12 bytes are already in the pipe and its write end is closed.
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    ASSERT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "wait\nwaited\n");

    CardTold batch(RunLimits{});
    EXPECT_EQ(batch.waited_ms(5000), 0U);
    // The second argument is the time in ms at which the bytes arrived, and waited_ms is given the
    // present time, so the test runs on made-up times and does not sleep.
    batch.take("wa", 1000);
    EXPECT_EQ(batch.waited_ms(5000), 0U);  // not told whole yet
    batch.take("it\n", 1000);
    EXPECT_EQ(batch.waited_ms(1500), 500U);  // still waiting
    // The wait ends at 3000, 2000 ms after it began at 1000, and the sum then stands still: asked
    // at 9000 it is still 2000. A reading in the same piece, its voltage written as a hexadecimal
    // float (0x1p+0 is 1.0), is taken too.
    batch.take("waited\nreading 1 0x1p+0 40\n", 3000);
    EXPECT_EQ(batch.waited_ms(9000), 2000U);
    batch.take("wait\n", 10000);
    batch.take("waited\n", 10250);
    // The second wait, from 10000 to 10250, is added to the first: 2000 + 250.
    EXPECT_EQ(batch.waited_ms(20000), 2250U);
    EXPECT_EQ(batch.tally().readings(), 1U);
}

// A run is bounded either by samples or by duration, and its passes are counted twice to leave
// room. The wait for the card is added once, not doubled: 30 s takes 50200 ms to 80200 ms.
TEST(CardDeadline, ACardsPassesTwiceAndItsWaitForTheCardAndTenSeconds) {
    struct Case {
        std::optional<std::uint32_t> samples;
        std::optional<double> duration_s;
        std::optional<double> wait_s;
        double deadline_ms = 0;
    };
    const Case cases[] = {
        {100, std::nullopt, std::nullopt, 50200},    // 2 x 100 x 201 ms + 10 s
        {100, std::nullopt, 30.0, 80200},            // and its --wait
        {std::nullopt, 60.0, std::nullopt, 130000},  // 2 x 60 s + 10 s
        {std::nullopt, 60.0, 5.0, 135000},
    };
    for (const Case& c : cases) {
        RunOptions run;
        run.samples = c.samples;
        run.duration_s = c.duration_s;
        run.wait_s = c.wait_s;
        // The deadline is worked out from seconds held as doubles, so a rounding of up to 1 ms is
        // allowed.
        EXPECT_NEAR(static_cast<double>(card_deadline_ms(run)), c.deadline_ms, 1.0)
            << c.samples.value_or(0) << " samples, wait " << c.wait_s.value_or(0);
    }
}

// The serials are given in another order than the cards and one slot lacks its domain, so the
// match has to go by slot and not by position or by equal text. The third card has no serial given
// and keeps its empty one, which is not an error.
TEST(BatchSerials, EachGivenSerialGoesToTheCardItsSlotMatches) {
    ProgramOptions options;
    options.all_cards = true;
    options.serial_texts = {"02:00.0=SN-2", "0000:01:04.0=SN-1"};
    std::vector<BatchCard> cards{{"0000:01:04.0", ""}, {"0000:02:00.0", ""}, {"0000:03:00.0", ""}};
    std::string error;
    ASSERT_TRUE(batch_serials(options, cards, error)) << error;
    EXPECT_EQ(cards[0].serial, "SN-1");
    EXPECT_EQ(cards[1].serial, "SN-2");
    EXPECT_EQ(cards[2].serial, "");
}

// Each row breaks one rule: the slot must match a card of the run, the text must have the
// SLOT=SERIAL form, the slot must match one card and not several ("1:" is a whole bus, with both
// cards on it), a card takes one serial even when its slot is spelled in two ways, and a serial
// goes to one card.
TEST(BatchSerials, RefusedWithOneLine) {
    struct Case {
        std::vector<std::string> given;
        const char* error;
    };
    const Case cases[] = {
        {{"09:00.0=X"}, "serial 'X': no card of the run in slot '09:00.0'"},
        {{"plain"}, "--serial: 'plain' names no card; with several cards it is SLOT=SERIAL"},
        {{"1:=X"}, "serial 'X': slot '1:' holds more than one card"},
        {{"1:4=A", "01:04.0=B"}, "card 0000:01:04.0 is given two serials"},
        {{"01:04.0=X", "01:05.0=X"},
         "serial 'X' is given to two cards: 0000:01:04.0 and 0000:01:05.0"},
    };
    for (const Case& c : cases) {
        ProgramOptions options;
        options.serial_texts = c.given;
        std::vector<BatchCard> cards{{"0000:01:04.0", ""}, {"0000:01:05.0", ""}};
        std::string error;
        EXPECT_FALSE(batch_serials(options, cards, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(BatchSerials, AFolderIsNoSerialsFile) {
    // A folder opens, and reads as nothing: the run would go on with no serials at all.
    TempDir folder("adda-serials");
    ProgramOptions options;
    options.all_cards = true;
    options.serials_path = folder.path();
    std::vector<BatchCard> cards{{"0000:01:04.0", ""}};
    std::string error;
    EXPECT_FALSE(batch_serials(options, cards, error));
    EXPECT_EQ(error, "--serials: '" + folder.path() + "' is a folder, not a file of serials");
}

TEST(BatchSerials, AFileBeyondAMebibyteIsRefusedUnread) {
    // A file of serials is a line a card: a huge one (or one that never ends) is not read.
    TempDir folder("adda-serials");
    struct Case {
        std::size_t comment;  // the length of a comment line after the card's
        bool taken;
    };
    // The card's line and the comment's '#' are 13 bytes: a file of 1 MiB, then one byte more.
    const Case cases[] = {{1000, true},
                          {kMaxSerialsFileBytes - 13, true},
                          {kMaxSerialsFileBytes - 12, false},
                          {kMaxSerialsFileBytes, false}};
    for (const Case& c : cases) {
        ProgramOptions options;
        options.all_cards = true;
        options.serials_path = folder.path() + "/serials";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before batch_serials reads it. Opening it again for the next case empties it
        // first.
        std::ofstream(options.serials_path) << "01:04.0 U-1\n#" << std::string(c.comment, 'x');
        std::vector<BatchCard> cards{{"0000:01:04.0", ""}};
        std::string error;
        EXPECT_EQ(batch_serials(options, cards, error), c.taken) << c.comment;
        EXPECT_EQ(error, c.taken ? ""
                                 : "--serials: '" + options.serials_path +
                                       "' holds more than 1 MiB, not a file of serials");
        EXPECT_EQ(cards[0].serial, c.taken ? "U-1" : "");
    }
}

// Comment and blank lines are skipped, spaces or tabs may stand before and after the slot, and the
// carriage return of a DOS line end is dropped. A space within the serial is kept: "U 100" is one
// serial.
TEST(BatchSerials, TheFilesLines) {
    std::vector<std::pair<std::string, std::string>> got;
    std::string error;
    ASSERT_TRUE(parse_serials_text("# slot serial\n01:04.0  U 100\n\n\t0000:03:00.0\tU-300\r\n",
                                   got, error))
        << error;
    const std::vector<std::pair<std::string, std::string>> want{{"01:04.0", "U 100"},
                                                                {"0000:03:00.0", "U-300"}};
    EXPECT_EQ(got, want);
    const std::pair<const char*, const char*> bad[] = {
        {"01:04.0\n", "--serials: line 1 has no serial after its slot"},
        {"\nzz U\n", "--serials: line 2: 'zz' is not a slot"},
    };
    for (const auto& [text, message] : bad) {
        got.clear();
        EXPECT_FALSE(parse_serials_text(text, got, error));
        EXPECT_EQ(error, message);
    }
}

TEST(BatchSlots, EveryCardOnceInTheOrderFound) {
    ProgramOptions options;
    options.slot_texts = {"2:", "1:4", "2:0.0"};
    // Plays the part of the search for cards and looks at the bus number alone, so "2:0.0" finds
    // both cards of bus 2 again. That makes the duplicates batch_slots has to drop; the order is
    // that of the first time each card is found.
    const auto bus = [](const std::optional<PciSlot>& slot) {
        std::vector<std::string> found;
        if (slot && slot->bus == 2) {
            found = {"0000:02:00.0", "0000:02:01.0"};
        } else if (slot && slot->bus == 1) {
            found = {"0000:01:04.0"};
        }
        return found;
    };
    const std::vector<std::string> want{"0000:02:00.0", "0000:02:01.0", "0000:01:04.0"};
    EXPECT_EQ(batch_slots(options, bus).slots, want);
    EXPECT_EQ(batch_slots(options, bus).unmatched, "") << "each -s found its card";
    // A slot named where there is no card is told, the first of them, whatever the others found.
    options.slot_texts = {"1:4", "9:", "8:"};
    const BatchCards cards = batch_slots(options, bus);
    EXPECT_EQ(cards.slots, std::vector<std::string>{"0000:01:04.0"});
    EXPECT_EQ(cards.unmatched, "9:");
    EXPECT_TRUE(batch_wanted(options));
    // One -s without all_cards does not ask for a batch, even though "2:" matches two cards on
    // this bus: batch_wanted sees the options and not the cards.
    options.slot_texts = {"2:"};
    EXPECT_FALSE(batch_wanted(options));
}

// What a card's process does in place of a run: its summary on stdout and its status, as a
// card that passes, fails, is busy or gone does, or an end by a signal with no summary.
[[noreturn]] void fake_card(const ProgramOptions& options) {
    const std::string& slot = options.slot_text;
    // Written with write and not through stdio, because the process leaves by _exit, which does
    // not flush stdio's buffers. The serial comes from the options, which shows that the card's
    // process was given its own.
    const auto summary = [&](const char* verdict, const char* error) {
        const std::string text = std::string(R"({"card":{"slot":")") + slot + R"("},"serial":")" +
                                 options.run.serial + R"(","readings":)" + (error ? "0" : "3") +
                                 R"(,"verdict":")" + verdict + R"(","error":)" +
                                 (error ? std::string("\"") + error + "\"" : "null") + "}\n";
        (void)!write(STDOUT_FILENO, text.data(), text.size());
    };
    if (slot == "0000:01:00.0") {
        summary("pass", nullptr);
        // _exit and not exit: the buffers and exit handlers copied from the test's process must
        // not run a second time here.
        _exit(0);
    }
    if (slot == "0000:02:00.0") {
        summary("fail", nullptr);
        _exit(1);
    }
    if (slot == "0000:03:00.0") {
        summary("error", "card 0000:03:00.0 is in use");
        _exit(5);
    }
    if (slot == "0000:06:00.0") {
        // A summary that says the card failed is a failure, whatever status came with it.
        summary("fail", nullptr);
        _exit(0);
    }
    if (slot == "0000:04:00.0") {
        (void)!write(STDERR_FILENO, "the card is gone\n", 17);
        // No summary came, so the line on stderr is all the batch has to say why this card is in
        // error.
        _exit(4);
    }
    // The default action is put back so that the signal ends the process, whatever handling it had
    // before; the _exit after it is reached only if the signal did not.
    signal(SIGUSR1, SIG_DFL);
    raise(SIGUSR1);
    _exit(99);
}

// run_batch returns in more than one process: without a status in each card's process, where the
// options now name that card, and with the batch's status in the test's own. The six slots match
// the branches of fake_card, the fifth being the one that falls through to the signal.
TEST(RunBatch, EachCardEndsAloneAndTheBatchCollectsEveryOne) {
    ProgramOptions options;
    options.all_cards = true;
    options.run.samples = 3;
    options.json = true;
    options.serial_texts = {"01:00.0=P", "02:00.0=F"};
    const std::vector<std::string> slots{"0000:01:00.0", "0000:02:00.0", "0000:03:00.0",
                                         "0000:04:00.0", "0000:05:00.0", "0000:06:00.0"};
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Text still in stdout's buffer has to go out before the descriptor is changed, or it would
    // end up in the temporary file and spoil the JSON.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(out), STDOUT_FILENO);
    const std::optional<int> status = run_batch(options, slots, CardKind::Simulated);
    if (!status) {
        // Does not return, so a card's process cannot go on into the checks below and report them
        // a second time.
        fake_card(options);
    }
    // Put back before the first check, so that a failure's message reaches the real stdout and not
    // the file.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    // The descriptor put in place of stdout shares its file position with out, which therefore
    // stands after the batch's output; reading has to start again from the beginning.
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;) {
        text += static_cast<char>(c);
    }
    std::fclose(out);

    EXPECT_EQ(*status, 5) << "the first card in error, the busy one, gives the batch's status";
    // With exceptions turned off, text that is not JSON gives a discarded value, and the check for
    // an object then fails with the text shown.
    const nlohmann::json batch = nlohmann::json::parse(text, nullptr, false);
    ASSERT_TRUE(batch.is_object()) << text;
    EXPECT_EQ(batch["batch"]["verdict"], "error");
    EXPECT_EQ(batch["batch"]["passed"], 1);
    // Slots 02 and 06: the latter ended with status 0, but its summary says fail. The three errors
    // are slots 03, 04 and 05, of which 03 comes first and gives the 5.
    EXPECT_EQ(batch["batch"]["failed"], 2);
    EXPECT_EQ(batch["batch"]["errors"], 3);
    ASSERT_EQ(batch["cards"].size(), 6U);
    struct Want {
        const char* verdict;
        const char* serial;  // nullptr: none
        std::string error;
    };
    const Want want[] = {{"pass", "P", ""},
                         {"fail", "F", ""},
                         {"error", "", "is in use"},
                         {"error", nullptr, "the card is gone"},
                         {"error", nullptr, "ended with status " + std::to_string(128 + SIGUSR1)},
                         {"fail", nullptr, ""}};
    // The cards have to be listed in the order of the slots, whichever process ended first.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const nlohmann::json& card = batch["cards"][i];
        EXPECT_EQ(card["card"]["slot"], slots[i]);
        EXPECT_EQ(card["verdict"], want[i].verdict) << slots[i];
        if (want[i].error.empty()) {
            EXPECT_TRUE(card["error"].is_null()) << slots[i];
        } else {
            // Looks for a part of the message, so the words around it may differ.
            EXPECT_NE(card["error"].get<std::string>().find(want[i].error), std::string::npos)
                << card["error"];
        }
        // The serial is checked for the two cards that were given one; both an empty string and
        // nullptr skip it.
        if (want[i].serial != nullptr && *want[i].serial != '\0') {
            EXPECT_EQ(card["serial"], want[i].serial);
        }
    }
}

}  // namespace
}  // namespace adda
