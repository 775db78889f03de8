// SPDX-License-Identifier: GPL-2.0-or-later
// The store's tables in a SQLite file, in SQLite's dialect of the one schema (store_schema):
// made, versioned and migrated, and the run rows written and read. Shared by the SQLite store
// and the station's outbox, which hold the same tables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/run_store.h"
#include "store/sqlite_database.h"
#include "store/store_schema.h"

namespace adda {

// SQLite's types and parameters ("?1").
const SqlDialect& sqlite_dialect();

// Makes the tables of an empty file, or migrates those of an older version, in one
// transaction. False with a one-line error for a store of a newer version, or a file that
// holds tables of something else.
bool bring_up_to_date(SqliteDatabase& db, std::string& error);
// The file's schema version, read in one read transaction: 0 for an empty file; nullopt, with
// the line, for a file of tables of something else or of a version this program does not know.
std::optional<int> read_schema_version(SqliteDatabase& db, std::string& error);

// Within a transaction: numbers the run's attempt (1 + the unit's runs the file holds) and
// inserts the run; with numbered false (the station's outbox, whose server numbers it), its
// attempt is 0.
bool insert_started_run(const SqliteDatabase& db, StoredRun& run, std::string& error,
                        bool numbered = true);
// Within a transaction: the run's end, verdict and figures.
bool complete_run(const SqliteDatabase& db, const StoredRun& run, std::string& error);
// The runs of serial (and part, when not empty), oldest first, with their figures.
bool read_history(const SqliteDatabase& db, const std::string& serial, const std::string& part,
                  std::vector<StoredRun>& runs);
// The runs of selection, as RunStore::select_runs.
bool read_selection(const SqliteDatabase& db, const RunSelection& selection,
                    std::vector<StoredRun>& runs);
// The runs of selection with their figures, one at a time, as RunStore::each_selected_run;
// those for which keep says no are passed over. stopped: each ended the reading. False when
// the file could not be read.
bool each_selected(const SqliteDatabase& db, const RunSelection& selection,
                   const std::function<bool(const std::string& uuid)>& keep,
                   const std::function<bool(const StoredRun&)>& each, bool& stopped);
// The run of the current row of a statement that selected run_columns() first.
StoredRun run_of_row(const SqliteStatement& row);
// The run's figures and readings, read into it.
bool read_whole(const SqliteDatabase& db, StoredRun& run);
// The statements that read a run's figures and readings, prepared once for many runs.
struct WholeRunReads {
    explicit WholeRunReads(const SqliteDatabase& db);
    SqliteStatement figures;
    SqliteStatement readings;
};
bool read_whole(WholeRunReads& reads, StoredRun& run);

}  // namespace adda
