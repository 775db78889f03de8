// SPDX-License-Identifier: GPL-2.0-or-later
// The store's tables in a SQLite file: made, versioned and migrated, and the run rows written
// and read. Shared by the SQLite store and the station's outbox, which hold the same tables.
#pragma once

#include <string>
#include <vector>

#include "store/run_store.h"
#include "store/sqlite_database.h"

namespace adda {

// Makes the tables of an empty file, or migrates those of an older version, in one
// transaction. False with a one-line error for a store of a newer version, or a file that
// holds tables of something else.
bool bring_up_to_date(SqliteDatabase& db, std::string& error);

// Within a transaction: counts the unit's earlier runs into run.attempt and inserts the run.
bool insert_started_run(SqliteDatabase& db, StoredRun& run, std::string& error);
// Within a transaction: the run's end, verdict and figures.
bool complete_run(SqliteDatabase& db, const StoredRun& run, std::string& error);
// Inserts a whole run as it is (its attempt too), or replaces the one of the same UUID.
bool copy_run(SqliteDatabase& db, const StoredRun& run, std::string& error);
// The runs of serial (and part, when not empty), oldest first, with their figures.
bool read_history(SqliteDatabase& db, const std::string& serial, const std::string& part,
                  std::vector<StoredRun>& runs);

}  // namespace adda
