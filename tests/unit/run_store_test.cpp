// SPDX-License-Identifier: GPL-2.0-or-later
// The results store in real SQLite files: the run written as started and completed in one
// transaction, the attempts, the schema's version, text kept as it is, and the folders made and
// the write checks asked through the host's calls.
#include "store/run_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/host_calls.h"
#include "store/store_schema.h"
#include "tests/support/recording_host_calls.h"
#include "tests/support/temp_dir.h"

namespace adda {
namespace {

// Gives a run as it stands before its start is stored: the attempt is left for start_run to fill
// in. Each call draws a new uuid, so two calls with one serial are two runs, while the start time
// is the same fixed millisecond unless a test moves it.
StoredRun started(const std::string& serial, const std::string& part = "") {
    StoredRun run;
    run.uuid = new_run_uuid();
    run.started_unix_ms = 1766660000000;
    run.station = "bench-1";
    run.host = "bench-1";
    run.program = "adda_test";
    run.version = "1.1.0";
    run.serial = serial;
    run.part = part;
    run.command = "adda_test --samples 3";
    return run;
}

// Takes the run by value, so the caller's copy keeps its started state. Call it after start_run,
// so that the attempt the store gave is carried into the finished copy.
StoredRun finished(StoredRun run, const std::string& verdict) {
    run.verdict = verdict;
    run.ended_unix_ms = run.started_unix_ms + 600;
    // Overwrites whatever slot the run had; a test that needs another slot sets it again on the
    // returned copy.
    run.slot = "0000:01:04.0";
    run.io_base = 0xE000;
    run.irq = 11;
    run.readings = 3;
    // In each figure the value is followed by low, high, marginal low and marginal high. 59 lies
    // within 40 to 60 but above the marginal high of 58, hence "marginal"; noise has a high limit
    // alone, so its absent limits are stored as none rather than as zero.
    run.figures = {{"humidity.min", 45, 40, 60, 42, 58, "%RH", "pass"},
                   {"humidity.max", 59, 40, 60, 42, 58, "%RH", "marginal"},
                   {"noise", 3, std::nullopt, 16, std::nullopt, std::nullopt, "counts", "pass"}};
    return run;
}

// Runs SQL on the file behind the store's back, as another program would.
void execute(const std::string& path, const char* sql) {
    // Uses a connection of its own, closed before returning. The ASSERT leaves this function
    // alone, so a test that calls it carries on after a failure here.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The statements that take the views away, as a store older than them was: dependents first.
std::string views_dropped() {
    // SQLite refuses to drop a column that a view still reads, so the tests that turn a store back
    // to an older version put these statements before their ALTER TABLE ones. Each statement ends
    // in "; " so that more SQL can be appended directly.
    std::string sql;
    const std::vector<ViewSpec>& views = store_views();
    // Walks the list backwards, which puts dependents first as long as store_views() lists a view
    // after the ones it reads.
    for (auto view = views.rbegin(); view != views.rend(); ++view) {
        sql += std::string("DROP VIEW ") + view->name + "; ";
    }
    return sql;
}

// GoogleTest builds a new fixture object for each test, so each has its own folder and database
// file and no runs carry over from one test to another.
class RunStoreTest : public ::testing::Test {
  protected:
    TempDir dir_{"adda-store"};
    // Built from dir_, so it must stay declared after it: members are initialised in the order of
    // their declaration.
    std::string path_ = dir_.path() + "/runs.db";

    // Can be called several times in a test, each time giving a separate store on the same file.
    // It returns a value, so it can't use ASSERT: a failure is recorded and null is handed back,
    // which is why some tests check the pointer again before using it.
    std::unique_ptr<RunStore> open() {
        std::string error;
        std::unique_ptr<RunStore> store = open_store({path_, ""}, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    // An empty part asks for the serial's runs of every part. The runs are returned by value, so
    // the result outlives a store opened just for the call, as in history(*open(), ...).
    std::vector<StoredRun> history(RunStore& store, const std::string& serial,
                                   const std::string& part = "") {
        std::vector<StoredRun> runs;
        std::string error;
        EXPECT_TRUE(store.history(serial, part, runs, error)) << error;
        return runs;
    }
};

TEST_F(RunStoreTest, AFinishedRunIsReadBackWithAllItsFigures) {
    auto store = open();
    StoredRun run = started("SN-1", "P-7");
    run.operator_name = "ann";
    run.lot = "L3";
    std::string error;
    ASSERT_TRUE(store->start_run(run, error)) << error;
    // start_run writes the attempt into the run it is given, so it must come before the copy that
    // finished() makes.
    EXPECT_EQ(run.attempt, 1);
    const StoredRun done = finished(run, "pass");
    ASSERT_TRUE(store->finish_run(done, error)) << error;

    // Reads through a newly opened store, so what is compared has come from the database and not
    // from anything the first store holds in memory.
    const std::vector<StoredRun> runs = history(*open(), "SN-1");
    ASSERT_EQ(runs.size(), 1U);
    const StoredRun& read = runs[0];
    EXPECT_EQ(read.uuid, run.uuid);
    EXPECT_EQ(read.verdict, "pass");
    EXPECT_EQ(read.operator_name, "ann");
    EXPECT_EQ(read.part, "P-7");
    EXPECT_EQ(read.lot, "L3");
    EXPECT_EQ(read.ended_unix_ms, done.ended_unix_ms);
    EXPECT_EQ(read.slot, "0000:01:04.0");
    EXPECT_EQ(read.io_base, 0xE000);
    EXPECT_EQ(read.irq, 11);
    EXPECT_EQ(read.readings, 3U);
    EXPECT_EQ(read.command, "adda_test --samples 3");
    // An ASSERT, since the loop below indexes both lists by the same number and would read past
    // the end of a shorter one.
    ASSERT_EQ(read.figures.size(), done.figures.size());
    for (std::size_t i = 0; i < done.figures.size(); ++i) {
        EXPECT_EQ(read.figures[i].name, done.figures[i].name);
        EXPECT_EQ(read.figures[i].value, done.figures[i].value);
        EXPECT_EQ(read.figures[i].low, done.figures[i].low);
        EXPECT_EQ(read.figures[i].high, done.figures[i].high);
        EXPECT_EQ(read.figures[i].marginal_low, done.figures[i].marginal_low);
        EXPECT_EQ(read.figures[i].marginal_high, done.figures[i].marginal_high);
        EXPECT_EQ(read.figures[i].unit, done.figures[i].unit);
        EXPECT_EQ(read.figures[i].outcome, done.figures[i].outcome);
    }
}

// The start is committed by itself, before any finish, so closing the store without finish_run
// leaves a row that says "running", with no end time and no figures.
TEST_F(RunStoreTest, ARunThatNeverEndedStaysRunningWithNoFigures) {
    auto store = open();
    StoredRun run = started("SN-2");
    std::string error;
    ASSERT_TRUE(store->start_run(run, error)) << error;
    store.reset();  // the program ends here, as a SIGKILL would end it
    const std::vector<StoredRun> runs = history(*open(), "SN-2");
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].verdict, "running");
    EXPECT_FALSE(runs[0].ended_unix_ms);
    EXPECT_TRUE(runs[0].figures.empty());
}

TEST_F(RunStoreTest, AFinishThatFailsHalfwayLeavesTheStartedRunAsItWas) {
    auto store = open();
    StoredRun run = started("SN-3");
    std::string error;
    ASSERT_TRUE(store->start_run(run, error)) << error;
    // The first figure stays valid, so if the finish were not one transaction it could remain in
    // the table, and the check for empty figures would catch it.
    StoredRun done = finished(run, "pass");
    // The second figure breaks the table's check: the whole finish is rolled back.
    done.figures[1].outcome = "maybe";
    EXPECT_FALSE(store->finish_run(done, error));
    EXPECT_NE(error.find("the store " + path_ + ": "), std::string::npos) << error;
    // Read through the same store, which also shows that it is still usable after the rollback.
    const std::vector<StoredRun> runs = history(*store, "SN-3");
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].verdict, "running");
    EXPECT_TRUE(runs[0].figures.empty());
}

TEST_F(RunStoreTest, AttemptsCountTheUnitsEarlierRunsOfTheSamePart) {
    auto store = open();
    struct Case {
        const char* serial;
        const char* part;
        int attempt;
    };
    // The number counts within a pair of serial and part, and no part is a group of its own: the
    // fifth case is the unit's fourth run yet has attempt 1, and the sixth goes on from 2 to 3 for
    // P-1 although other runs came between.
    const Case cases[] = {{"SN-4", "P-1", 1}, {"SN-4", "P-1", 2}, {"SN-4", "P-2", 1},
                          {"SN-5", "P-1", 1}, {"SN-4", "", 1},    {"SN-4", "P-1", 3},
                          {"SN-4", "", 2}};
    for (const Case& c : cases) {
        StoredRun run = started(c.serial, c.part);
        std::string error;
        ASSERT_TRUE(store->start_run(run, error)) << error;
        EXPECT_EQ(run.attempt, c.attempt) << c.serial << " " << c.part;
    }
    // Three runs of P-1, one of P-2 and two without a part; the SN-5 run is left out.
    EXPECT_EQ(history(*store, "SN-4").size(), 6U);
    const std::vector<StoredRun> of_part = history(*store, "SN-4", "P-1");
    ASSERT_EQ(of_part.size(), 3U);
    // The runs share one start time, so this also fixes the order among equals: the earlier
    // attempt is read first.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(of_part[i].attempt, i + 1);
    }
}

TEST_F(RunStoreTest, TextFromTheCommandLineIsKeptAsItIsNeverAsSql) {
    auto store = open();
    // Each string would change a statement it was pasted into, by ending a literal, adding a
    // condition, or looking like a parameter or a format. Each is used as serial, part, operator
    // and lot, so both the writes and the lookup by serial meet it.
    const std::vector<std::string> hostile = {
        "'; DROP TABLE runs; --", "a\"b'c;d", "x' OR '1'='1", "?1", "%s%n", "Robert'); --"};
    for (const std::string& serial : hostile) {
        StoredRun run = started(serial, serial);
        run.operator_name = serial;
        run.lot = serial;
        std::string error;
        ASSERT_TRUE(store->start_run(run, error)) << error;
        ASSERT_TRUE(store->finish_run(finished(run, "fail"), error)) << error;
    }
    // A second loop, run once all six are stored: if "x' OR '1'='1" were read as a condition it
    // would match the other runs too, and the count would not be 1.
    for (const std::string& serial : hostile) {
        const std::vector<StoredRun> runs = history(*store, serial);
        ASSERT_EQ(runs.size(), 1U) << serial;
        EXPECT_EQ(runs[0].serial, serial);
        EXPECT_EQ(runs[0].part, serial);
        EXPECT_EQ(runs[0].operator_name, serial);
        EXPECT_EQ(runs[0].lot, serial);
    }
}

TEST_F(RunStoreTest, TheFileKeepsItsSchemaVersionAndIsInWalMode) {
    // The returned store is dropped at once, so the file is made and closed before the plain
    // connection below looks at it. WAL mode is recorded in the database file, so that connection
    // sees it without setting it.
    open();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // Gives the first column of the first row, or an empty string when the statement can't be
    // prepared or has no row; either then fails the comparison. The text is copied before the
    // finalize, which ends the life of SQLite's pointer.
    const auto one_text = [db](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::string text;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return text;
    };
    EXPECT_EQ(one_text("SELECT value FROM adda_store WHERE key = 'schema_version'"),
              std::to_string(kStoreSchemaVersion));
    EXPECT_EQ(one_text("PRAGMA journal_mode"), "wal");
    sqlite3_close(db);
}

TEST_F(RunStoreTest, ReadingsOfMoreThanOneRowAreNumberedByReading) {
    auto store = open();
    StoredRun run = started("SN-R");
    std::string error;
    ASSERT_TRUE(store->start_run(run, error)) << error;
    run = finished(run, "pass");
    // Four readings more than one row holds, so the data must be split into a full row and a short
    // one.
    run.readings = kReadingsPerRow + 4;
    for (std::size_t i = 0; i < *run.readings; ++i) {
        // The remainder keeps each value within 0 to 4095, which fits the 16-bit type however
        // large kReadingsPerRow is.
        append_reading(run.reading_data, static_cast<std::int16_t>(i % 4096), 38);
    }
    ASSERT_TRUE(store->finish_run(run, error)) << error;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* rows = nullptr;
    // Needs no condition on the run, since this store holds a single one. Ordering by first makes
    // the joined blobs follow the order of the readings.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT first, data FROM readings ORDER BY first", -1, &rows,
                                 nullptr),
              SQLITE_OK);
    std::vector<std::int64_t> firsts;
    std::string data;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        firsts.push_back(sqlite3_column_int64(rows, 0));
        // The blob pointer is valid until the next step, so its bytes are copied on each pass.
        data.append(static_cast<const char*>(sqlite3_column_blob(rows, 1)),
                    static_cast<std::size_t>(sqlite3_column_bytes(rows, 1)));
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
    // Each row is keyed by the index of its first reading: the first row starts at 0, and the
    // second at kReadingsPerRow, where the full row ends.
    EXPECT_EQ(firsts, (std::vector<std::int64_t>{0, static_cast<std::int64_t>(kReadingsPerRow)}));
    EXPECT_EQ(data, run.reading_data);
}

TEST_F(RunStoreTest, ASelectionTakesItsFirstMillisecondAndLeavesOutItsLast) {
    auto store = open();
    constexpr std::int64_t day = 1772496000000;  // 2026-03-03, UTC
    // Four runs around a day of 86400000 ms: one millisecond before it, its first, its last, and
    // the first of the next day. The window includes since and leaves out until, so the middle two
    // are selected and adjoining windows would share no run.
    for (const std::int64_t ms : {day - 1, day, day + 86400000 - 1, day + 86400000}) {
        StoredRun run = started("SN-" + std::to_string(ms));
        run.started_unix_ms = ms;
        std::string error;
        ASSERT_TRUE(store->start_run(run, error)) << error;
    }
    RunSelection selection;
    selection.since_unix_ms = day;
    selection.until_unix_ms = day + 86400000;
    std::vector<StoredRun> runs;
    std::string error;
    ASSERT_TRUE(store->select_runs(selection, runs, error)) << error;
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].started_unix_ms, day);
    EXPECT_EQ(runs[1].started_unix_ms, day + 86400000 - 1);
}

// The verdict "fail" is stored as given although none of the figures failed: the store doesn't
// work it out from them.
TEST_F(RunStoreTest, ASelectionReadsEachRunWithWhatTheLinesFiguresNeed) {
    auto store = open();
    StoredRun run = started("SN-S", "P-9");
    run.operator_name = "ada";
    run.lot = "L-7";
    run.limit_set_id = "loopback";
    run.limit_set_version = "3";
    run.limit_set_hash = "ab12";
    std::string error;
    ASSERT_TRUE(store->start_run(run, error)) << error;
    ASSERT_TRUE(store->finish_run(finished(run, "fail"), error)) << error;
    RunSelection selection;
    // The run was finished with three figures; naming one here brings back that one alone, with
    // its limits.
    selection.figure_names = {"noise"};
    std::vector<StoredRun> runs;
    ASSERT_TRUE(store->select_runs(selection, runs, error)) << error;
    ASSERT_EQ(runs.size(), 1U);
    const StoredRun& got = runs[0];
    EXPECT_EQ((std::vector<std::string>{got.uuid, got.station, got.operator_name, got.serial,
                                        got.part, got.lot, got.verdict, got.limit_set_id,
                                        got.limit_set_version, got.limit_set_hash}),
              (std::vector<std::string>{run.uuid, "bench-1", "ada", "SN-S", "P-9", "L-7", "fail",
                                        "loopback", "3", "ab12"}));
    EXPECT_EQ(got.started_unix_ms, run.started_unix_ms);
    EXPECT_EQ(got.attempt, 1);
    ASSERT_EQ(got.figures.size(), 1U);
    EXPECT_EQ(got.figures[0].name, "noise");
    EXPECT_EQ(got.figures[0].high, 16);
}

// A window of a few runs in a store of many is read through the runs' start and each run's
// figures by its key: the same runs, figures, end and first verdicts as the whole store gives.
TEST_F(RunStoreTest, AWindowOfFewRunsIsReadAsTheWholeStoreReadsThem) {
    auto store = open();
    std::string error;
    for (int i = 0; i < 40; ++i) {
        // Forty runs over twenty serials: run i and run i + 20 are the same unit and part. The
        // first twenty fail and the rest pass, so each unit's first verdict differs from its
        // second.
        StoredRun run = started("SN-" + std::to_string(i % 20), "P-1");
        run.started_unix_ms += i * 1000;
        ASSERT_TRUE(store->start_run(run, error)) << error;
        ASSERT_TRUE(store->finish_run(finished(run, i < 20 ? "fail" : "pass"), error)) << error;
    }
    RunSelection all;
    all.figure_names = {"humidity.max", "noise"};
    RunSelection window = all;
    // Runs start one second apart, so a window from the 37th second holds runs 37, 38 and 39. The
    // run built here is used for its start time alone and is not stored.
    window.since_unix_ms = started("").started_unix_ms + 37 * 1000;
    std::vector<StoredRun> whole;
    std::vector<StoredRun> few;
    ASSERT_TRUE(store->select_runs(all, whole, error)) << error;
    ASSERT_TRUE(store->select_runs(window, few, error)) << error;
    ASSERT_EQ(whole.size(), 40U);
    ASSERT_EQ(few.size(), 3U);
    for (std::size_t i = 0; i < few.size(); ++i) {
        const StoredRun& a = few[i];
        // Both lists are in order of start, so the window's entry i is entry 37 + i of the whole.
        const StoredRun& b = whole[37 + i];
        EXPECT_EQ(a.uuid, b.uuid);
        EXPECT_EQ(a.ended_unix_ms, b.ended_unix_ms);
        // Run 37 is the second of SN-17, whose first was run 17, well before the window. Its first
        // verdict must still be "fail", so it has to be looked up beyond the selected runs.
        EXPECT_EQ((std::vector<std::string>{a.verdict, a.first_verdict}),
                  (std::vector<std::string>{"pass", "fail"}));
        EXPECT_EQ(b.first_verdict, "fail");
        ASSERT_EQ(a.figures.size(), 2U);
        ASSERT_EQ(b.figures.size(), 2U);
        for (std::size_t k = 0; k < 2; ++k) {
            EXPECT_EQ((std::vector<std::string>{a.figures[k].name, a.figures[k].outcome}),
                      (std::vector<std::string>{b.figures[k].name, b.figures[k].outcome}));
            EXPECT_EQ(a.figures[k].value, b.figures[k].value);
            EXPECT_EQ(a.figures[k].high, b.figures[k].high);
        }
    }
}

// --export's read: every column and figure of each selected run, one run at a time in the order
// the runs started, a run that never ended with none, and a reader that stops is given no more.
TEST_F(RunStoreTest, EachSelectedRunIsHandedOnWholeInTheOrderTheRunsStarted) {
    auto store = open();
    std::string error;
    // The runs are stored in an order that differs from their start times of +2000, 0 and +1000
    // ms, so coming back as SN-A, SN-C, SN-B shows a sort by start and not by insertion. SN-D has
    // another part and is left out by the selection.
    StoredRun later = started("SN-B", "P-1");
    later.started_unix_ms += 2000;
    StoredRun earlier = started("SN-A", "P-1");
    StoredRun never = started("SN-C", "P-1");
    never.started_unix_ms += 1000;
    StoredRun other = started("SN-D", "P-2");
    // Goes through pointers so that start_run fills in the attempt of the variables themselves,
    // which finished() copies later.
    for (StoredRun* run : {&later, &earlier, &never, &other}) {
        ASSERT_TRUE(store->start_run(*run, error)) << error;
    }
    ASSERT_TRUE(store->finish_run(finished(later, "pass"), error)) << error;
    ASSERT_TRUE(store->finish_run(finished(earlier, "fail"), error)) << error;
    RunSelection selection;
    selection.part = "P-1";
    std::vector<StoredRun> got;
    ASSERT_TRUE(store->each_selected_run(
        selection,
        [&got](const StoredRun& run) {
            got.push_back(run);
            // True asks for the next run.
            return true;
        },
        error))
        << error;
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ((std::vector<std::string>{got[0].serial, got[1].serial, got[2].serial}),
              (std::vector<std::string>{"SN-A", "SN-C", "SN-B"}));
    const StoredRun& whole = got[0];
    EXPECT_EQ(whole.verdict, "fail");
    EXPECT_EQ(whole.command, "adda_test --samples 3");
    EXPECT_EQ(whole.io_base, 0xE000);
    ASSERT_EQ(whole.figures.size(), 3U);
    EXPECT_EQ(whole.figures[1].name, "humidity.max");
    EXPECT_EQ(whole.figures[1].marginal_high, 58);
    EXPECT_EQ(whole.figures[1].outcome, "marginal");
    EXPECT_EQ(got[1].verdict, "running");
    EXPECT_TRUE(got[1].figures.empty());
    EXPECT_EQ(got[2].figures.size(), 3U);
    std::size_t handed = 0;
    // The callback returns true for the first run (1 < 2) and false for the second, so the third
    // is not handed over. Stopping early is not an error: the call still succeeds.
    ASSERT_TRUE(store->each_selected_run(
        selection, [&handed](const StoredRun&) { return ++handed < 2; }, error))
        << error;
    EXPECT_EQ(handed, 2U);
}

TEST_F(RunStoreTest, AnEmptyFileIsMadeAStore) {
    // Leaves a file of zero bytes, which SQLite takes for an empty database; the store must then
    // make its tables in it instead of refusing it as something else's.
    std::ofstream(path_).close();
    auto store = open();
    ASSERT_NE(store, nullptr);
    StoredRun run = started("SN-6");
    std::string error;
    EXPECT_TRUE(store->start_run(run, error)) << error;
}

TEST_F(RunStoreTest, AStoreOpenedForReadingMakesNoFileAndSeesARunThatBeganMeanwhile) {
    StoredRun first = started("SN-7");
    {
        // Scoped so that the writer is closed before the reader opens. When the last connection
        // closes, SQLite folds the log into the database and removes the -wal and -shm files, so
        // any found later would be the reader's.
        auto writer = open();
        ASSERT_NE(writer, nullptr);
        std::string error;
        ASSERT_TRUE(writer->start_run(first, error)) << error;
    }
    std::string error;
    std::unique_ptr<RunStore> reader = open_store({path_, "", true, true}, error);
    ASSERT_NE(reader, nullptr) << error;
    std::vector<StoredRun> runs;
    ASSERT_TRUE(reader->history("SN-7", "", runs, error)) << error;
    EXPECT_EQ(runs.size(), 1U);
    struct stat st {};
    EXPECT_NE(stat((path_ + "-wal").c_str(), &st), 0) << "a reader leaves no log beside the file";
    EXPECT_NE(stat((path_ + "-shm").c_str(), &st), 0) << "nor an index";
    // A run that begins while the reader is open is in the log, not yet in the file: the
    // reader sees it, as any reader of the store would.
    auto writer = open();
    ASSERT_NE(writer, nullptr);
    StoredRun second = started("SN-7");
    ASSERT_TRUE(writer->start_run(second, error)) << error;
    // Emptied so that the two runs counted below come from this read alone.
    runs.clear();
    ASSERT_TRUE(reader->history("SN-7", "", runs, error)) << error;
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[1].uuid, second.uuid);
    // Nothing is written through the reader.
    StoredRun third = started("SN-7");
    EXPECT_FALSE(reader->start_run(third, error));
}

TEST_F(RunStoreTest, AnEndTheStoreCannotTakeIsKeptBesideItAndWrittenByItsNextRun) {
    auto store = open();
    ASSERT_NE(store, nullptr);
    StoredRun run = started("SN-8");
    std::string error;
    ASSERT_TRUE(store->start_run(run, error)) << error;
    // SQLite's own failure at the end, as a lock held past the timeout or a full disk is.
    execute(path_,
            "CREATE TRIGGER no_end BEFORE UPDATE ON runs BEGIN SELECT RAISE(ABORT, 'disk I/O "
            "error'); END");
    EXPECT_FALSE(store->finish_run(finished(run, "pass"), error));
    EXPECT_NE(error.find("disk I/O error"), std::string::npos) << error;
    EXPECT_NE(error.find("the run's end is kept in " + path_ + "-ends"), std::string::npos)
        << error;
    // The message now holds both SQLite's failure and the place where the end is kept, and must
    // still fit on one line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    store.reset();
    // With the trigger still in place, opening the store can't write the waiting end either. That
    // must not stop the store from opening, nor lose the end: the file beside it is still there.
    EXPECT_EQ(history(*open(), "SN-8").at(0).verdict, "running") << "the store still cannot";
    struct stat st {};
    EXPECT_EQ(stat((path_ + "-ends").c_str(), &st), 0) << "the end waits on";
    execute(path_, "DROP TRIGGER no_end");
    // The next run's open writes the end that waited, and the file of ends is gone.
    auto next = open();
    ASSERT_NE(next, nullptr);
    const std::vector<StoredRun> runs = history(*next, "SN-8");
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].verdict, "pass");
    EXPECT_EQ(runs[0].figures.size(), 3U);
    EXPECT_NE(stat((path_ + "-ends").c_str(), &st), 0);
}

TEST_F(RunStoreTest, FilesThatAreNoStoreOfThisVersionAreRefusedWithOneLine) {
    struct Case {
        // Names the case, gives the file its name, and tells the two cases without SQL apart in
        // the loop.
        const char* what;
        const char* sql;       // run on a fresh store; nullptr: a file of bytes instead
        const char* expected;  // in the error
    };
    const Case cases[] = {
        {"newer", "UPDATE adda_store SET value = '7' WHERE key = 'schema_version'",
         "is of schema version 7, newer than this program's 5"},
        // A crafted version is read within bounds and named, never a number of steps to run.
        {"negative", "UPDATE adda_store SET value = '-3' WHERE key = 'schema_version'",
         "is of schema version '-3', which no adda_test writes (this one knows 1 to 5)"},
        {"far below", "UPDATE adda_store SET value = -100000000 WHERE key = 'schema_version'",
         "is of schema version '-100000000', which no adda_test writes"},
        {"zero", "UPDATE adda_store SET value = '0' WHERE key = 'schema_version'",
         "is of schema version '0', which"},
        {"past int", "UPDATE adda_store SET value = '99999999999' WHERE key = 'schema_version'",
         "is of schema version '99999999999', which"},
        {"text", "UPDATE adda_store SET value = '2 OR 1' WHERE key = 'schema_version'",
         "is of schema version '2 OR 1', which"},
        {"real", "UPDATE adda_store SET value = 2.0 WHERE key = 'schema_version'",
         "is of schema version '2.0', which"},
        {"other tables", nullptr, "holds tables of something else"},
        {"corrupt", nullptr, "file is not a database"},
    };
    for (const Case& c : cases) {
        const std::string path = dir_.path() + "/" + c.what + ".db";
        if (c.sql != nullptr) {
            std::string error;
            // The store is a temporary that is closed at the end of this statement, so execute()
            // changes a finished store that no one else has open.
            ASSERT_NE(open_store({path, ""}, error), nullptr) << error;
            execute(path, c.sql);
        } else if (std::string(c.what) == "other tables") {
            // SQLite creates the missing file here, so this is a sound database that simply has
            // none of the store's tables.
            execute(path, "CREATE TABLE accounts (name TEXT)");
        } else {
            // Two 4096-byte blocks of 'x' lack the header that begins an SQLite file, so SQLite
            // itself rejects it.
            std::ofstream(path) << std::string(8192, 'x');
        }
        std::string error;
        EXPECT_EQ(open_store({path, ""}, error), nullptr) << c.what;
        EXPECT_NE(error.find(c.expected), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // rfind with position 0 can match at the start alone, so this checks that the line begins
        // with the store's path.
        EXPECT_EQ(error.rfind("the store " + path, 0), 0U) << error;
    }
}

// False for a missing path as well as for a file. stat follows links, so a link to a folder counts
// as one.
bool is_folder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    // The mask keeps the permission bits and also setuid, setgid and sticky, and drops the file
    // type; the setgid bit is needed for the 02770 comparisons.
    return st.st_mode & 07777;
}

TEST_F(RunStoreTest, AStoreInAFolderItsGroupMayWriteIsTheGroupsWhateverTheUmask) {
    const std::string shared = dir_.path() + "/line";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // Set by a separate chmod because mkdir's mode is cut by the umask and need not honour the
    // setgid bit.
    ASSERT_EQ(chmod(shared.c_str(), 02770), 0);
    // This umask would take group write away: a file asked for as 0660 would come out as 0640. It
    // belongs to the whole process, so the result is kept in a bool and the old umask put back
    // before an ASSERT can leave the test.
    const mode_t umask_before = umask(022);
    std::string error;
    const std::string path = shared + "/station/runs.db";
    const bool opened = open_store({path, ""}, error) != nullptr;
    umask(umask_before);
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(mode_of(shared + "/station"), 02770U) << "the group is handed on";
    EXPECT_EQ(mode_of(path), 0660U);
}

TEST_F(RunStoreTest, AStoreIsOpenedAsAReportIsWritten) {
    // Makes a real store first, so the link below points at a good database and can be refused
    // only for being a link.
    auto made = open();
    ASSERT_NE(made, nullptr);
    made.reset();
    const std::string link = dir_.path() + "/link.db";
    const std::string folder = dir_.path() + "/folder.db";
    const std::string fifo = dir_.path() + "/fifo.db";
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // A plain open of a FIFO for reading waits for a writer, and none comes here, so it has to be
    // recognised before such an open.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {link, "is a symbolic link: name the file itself"},
        {folder, "is a directory, not a file"},
        {fifo, "is a FIFO, not a file"},
    };
    for (const auto& [path, expected] : cases) {
        // The refusal is the same whether the store is opened for writing or for reading.
        for (const bool read_only : {false, true}) {
            std::string error;
            EXPECT_EQ(open_store({path, "", read_only, read_only}, error), nullptr) << path;
            EXPECT_EQ(error, "the store '" + path + "' " + expected);
        }
    }
}

// The store's missing folders are made one level at a time through the host's calls; a level
// the host will not make (no permission, a full disk) ends it there: the levels below it are
// not tried, and the store is refused with one line that says the file cannot be opened.
TEST_F(RunStoreTest, AFolderOfTheStoreThatCannotBeMadeRefusesTheStoreAndMakesNoMore) {
    struct Case {
        int err;        // of the mkdir that fails; 0: none fails
        int nth;        // which mkdir fails
        bool top_made;  // the first missing level is there after
    };
    // Two levels are missing, station and runs. With no failure both are made; a first mkdir that
    // fails ends it after one call with nothing made; a second that fails leaves station in place
    // without runs.
    const Case cases[] = {{0, 1, true}, {EACCES, 1, false}, {ENOSPC, 1, false}, {ENOSPC, 2, true}};
    for (const Case& c : cases) {
        const TempDir dir("adda-store-folders");
        const std::string top = dir.path() + "/station";
        const std::string path = top + "/runs/runs.db";
        std::string error;
        std::vector<std::string> made;
        bool opened = false;
        {
            RecordingHostCalls host;
            if (c.err != 0) {
                host.fail("mkdir", c.err, c.nth);
            }
            opened = open_store({path, ""}, error) != nullptr;
            made = host.calls_of({"mkdir"});
        }
        const std::string what = std::to_string(c.err) + "/" + std::to_string(c.nth);
        // The number of the failing call is also the number of calls expected, since none may
        // follow it.
        EXPECT_EQ(made.size(), c.err == 0 ? 2U : static_cast<std::size_t>(c.nth)) << what;
        EXPECT_EQ(is_folder(top), c.top_made) << what;
        if (c.err == 0) {
            EXPECT_TRUE(opened) << error;
            EXPECT_TRUE(is_folder(top + "/runs")) << what;
            // In a folder of this user alone, each level and the file are this user's alone.
            EXPECT_EQ(mode_of(top), 0700U) << what;
            EXPECT_EQ(mode_of(top + "/runs"), 0700U) << what;
            EXPECT_EQ(mode_of(path), 0600U) << what;
            continue;
        }
        EXPECT_FALSE(opened) << what;
        EXPECT_FALSE(is_folder(top + "/runs")) << what;
        // The line is the same for EACCES and ENOSPC: what it reports is the database's folder not
        // being there, not the reason the mkdir failed.
        EXPECT_EQ(error, "the store " + path +
                             ": unable to open database file (No such file or directory)")
            << what;
    }
}

// Why a file SQLite could not use cannot be written is asked of the host's calls: a check that
// is refused is told at the end of the store's one line.
TEST_F(RunStoreTest, AWriteCheckThatIsRefusedIsToldWithTheStoresLine) {
    std::ofstream(path_) << std::string(8192, 'x');
    // The same unreadable file is opened twice, with the check allowed and then refused. It is
    // made once in either case, and a refusal adds its reason in brackets after SQLite's own
    // message, which stays first.
    for (const int err : {0, EACCES}) {
        std::string error;
        std::vector<std::string> checks;
        {
            RecordingHostCalls host;
            if (err != 0) {
                host.fail("faccessat", err);
            }
            EXPECT_EQ(open_store({path_, ""}, error), nullptr);
            checks = host.calls_of({"faccessat"});
        }
        EXPECT_EQ(checks, std::vector<std::string>{"faccessat"});
        EXPECT_EQ(error, "the store " + path_ + ": file is not a database" +
                             (err == 0 ? "" : " (Permission denied)"));
    }
}

TEST_F(RunStoreTest, EachCardOfABatchIsARunOfItsOwnThatSharesTheBatchsId) {
    auto store = open();
    std::string error;
    for (const char* slot : {"0000:01:04.0", "0000:02:00.0"}) {
        StoredRun run = started("SN-B");
        run.slot = slot;
        run.batch_id = "7d1f6a0e-4b7e-4c0e-9f6e-2a4b3c5d6e7f";
        ASSERT_TRUE(store->start_run(run, error)) << error;
        StoredRun done = finished(run, "pass");
        // finished() has put its fixed slot in the copy, so the card's own is set again; without
        // this both runs would end with the same slot.
        done.slot = slot;
        ASSERT_TRUE(store->finish_run(done, error)) << error;
    }
    StoredRun alone = started("SN-B");
    ASSERT_TRUE(store->start_run(alone, error)) << error;
    const std::vector<StoredRun> runs = history(*open(), "SN-B");
    ASSERT_EQ(runs.size(), 3U);
    std::vector<std::string> slots;
    for (const StoredRun& run : runs) {
        // The three runs have the same serial, so the uuid is what tells the one outside the
        // batch, whose batch id must be empty.
        if (run.uuid == alone.uuid) {
            EXPECT_EQ(run.batch_id, "");
        } else {
            EXPECT_EQ(run.batch_id, "7d1f6a0e-4b7e-4c0e-9f6e-2a4b3c5d6e7f");
            slots.push_back(run.slot);
        }
    }
    // The runs share a start time, so the slots are sorted rather than relying on the order in
    // which they are read.
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<std::string>{"0000:01:04.0", "0000:02:00.0"}));
}

TEST_F(RunStoreTest, AStoreOfVersion1IsBroughtUpToTheBatchColumnKeepingItsRuns) {
    // A version 1 store: the batch column and its index taken away again, as an older program
    // left the file.
    {
        auto store = open();
        StoredRun run = started("SN-OLD");
        std::string error;
        ASSERT_TRUE(store->start_run(run, error)) << error;
        ASSERT_TRUE(store->finish_run(finished(run, "pass"), error)) << error;
    }
    // The order matters: SQLite won't drop a column that a view or an index still uses, so the
    // views and the batch index go first. The version is set to 1 last, and the next open upgrades
    // from there.
    execute(path_, (views_dropped() +
                    "DROP INDEX runs_of_batch; ALTER TABLE runs DROP COLUMN batch_id; ALTER TABLE "
                    "outbox DROP COLUMN target; UPDATE adda_store SET value = '1' WHERE key = "
                    "'schema_version'")
                       .c_str());
    auto store = open();
    ASSERT_NE(store, nullptr);
    StoredRun run = started("SN-OLD");
    run.batch_id = "b";
    std::string error;
    ASSERT_TRUE(store->start_run(run, error)) << error;
    // Covers both sides of the upgrade: the old run keeps its verdict and has an empty batch id,
    // and the new one can store its own.
    const std::vector<StoredRun> runs = history(*open(), "SN-OLD");
    ASSERT_EQ(runs.size(), 2U);
    EXPECT_EQ(runs[0].verdict, "pass");
    EXPECT_EQ(runs[0].batch_id, "");
    EXPECT_EQ(runs[1].batch_id, "b");
}

TEST_F(RunStoreTest, AnOutboxOfVersion2IsBroughtUpToTargetsAndItsWaitingRunsLoseTheirNumbers) {
    // An outbox as version 2 left it: a waiting run numbered by the station, and one forwarded,
    // still running, that the server had numbered.
    StoredRun waiting = started("SN-W");
    StoredRun forwarded = started("SN-W");
    {
        auto store = open();
        std::string error;
        // Same serial and no part, so the two runs get attempts 1 and 2 in this order.
        ASSERT_TRUE(store->start_run(waiting, error)) << error;
        ASSERT_TRUE(store->start_run(forwarded, error)) << error;
    }
    // A row in the outbox is what marks a run as waiting; the forwarded run gets none. The uuid
    // holds just hex digits and dashes, so it can be put in the statement as it is.
    const std::string mark = "INSERT INTO outbox (run_uuid) VALUES ('" + waiting.uuid + "')";
    execute(path_, mark.c_str());
    execute(path_, (views_dropped() +
                    "ALTER TABLE outbox DROP COLUMN target; UPDATE adda_store SET value = '2' "
                    "WHERE key = 'schema_version'")
                       .c_str());
    // This open does the upgrade and is closed again at once; the runs are then read through
    // another, which finds the version already raised.
    ASSERT_NE(open(), nullptr);
    std::vector<std::pair<std::string, int>> attempts;
    for (const StoredRun& run : history(*open(), "SN-W")) {
        attempts.emplace_back(run.uuid, run.attempt);
    }
    // The waiting run's number was the station's: 0 (none) until the server gives one.
    EXPECT_EQ(attempts,
              (std::vector<std::pair<std::string, int>>{{waiting.uuid, 0}, {forwarded.uuid, 2}}));
}

TEST(RunUuid, IsARandomVersion4Uuid) {
    const std::string a = new_run_uuid();
    const std::string b = new_run_uuid();
    EXPECT_NE(a, b);
    for (const std::string& uuid : {a, b}) {
        ASSERT_EQ(uuid.size(), 36U) << uuid;
        EXPECT_EQ(uuid[8], '-');
        // In the 8-4-4-4-12 layout, position 14 opens the third group and holds the version.
        // Position 19 opens the fourth, whose top two bits are fixed at 10, which leaves 8, 9, a
        // or b as its digit.
        EXPECT_EQ(uuid[14], '4');
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    }
}

// The id's bytes are the host's random ones, however few each call gives; a source that fails
// gives no id.
TEST(RunUuid, IsMadeOfTheHostsRandomBytesOrIsNoneWhenTheyFail) {
    struct Case {
        // A plain function pointer, so the lambdas in the table can't capture anything.
        ssize_t (*getrandom)(void* buf, std::size_t count, unsigned flags);
        const char* uuid;
    };
    const Case cases[] = {
        {[](void* buf, std::size_t count, unsigned) -> ssize_t {
             *static_cast<unsigned char*>(buf) = 0xFF;  // one byte a call
             // Reports one byte however many were asked for, so the caller has to go on asking
             // until it has all 16. The fixed bits still show in the result: the version byte FF
             // becomes 4f, and the variant byte FF becomes bf.
             return count == 0 ? 0 : 1;
         },
         "ffffffff-ffff-4fff-bfff-ffffffffffff"},
        {[](void* buf, std::size_t count, unsigned) -> ssize_t {
             // Fills the whole request in one call. From zero bytes, the fixed bits alone remain:
             // 40 for the version and 80 for the variant.
             std::fill_n(static_cast<unsigned char*>(buf), count, 0x00);
             return static_cast<ssize_t>(count);
         },
         "00000000-0000-4000-8000-000000000000"},
        {[](void*, std::size_t, unsigned) -> ssize_t {
             // A call that fails gives an empty id, and so does the last case, where the source
             // returns 0 bytes: that must end the attempt rather than be asked again for ever.
             errno = ENOSYS;
             return -1;
         },
         ""},
        {[](void*, std::size_t, unsigned) -> ssize_t { return 0; }, ""},
    };
    for (const Case& c : cases) {
        // Starts from the system's own calls, so everything but getrandom works as usual.
        HostCalls calls = system_host_calls();
        calls.getrandom = c.getrandom;
        // Has to be a named local: it must still be in place when new_run_uuid runs on the next
        // line, and it goes at the end of each pass, before calls does.
        const SwappedHostCalls swapped(calls);
        EXPECT_EQ(new_run_uuid(), c.uuid);
    }
}

}  // namespace
}  // namespace adda
