// SPDX-License-Identifier: GPL-2.0-or-later
// The store's tables in a SQLite file: made, versioned and migrated, and the run rows written
// and read. Shared by the SQLite store and the station's outbox, which hold the same tables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/run_store.h"
#include "store/sqlite_database.h"

namespace adda {

// Makes the tables of an empty file, or migrates those of an older version, in one
// transaction. False with a one-line error for a store of a newer version, or a file that
// holds tables of something else.
bool bring_up_to_date(SqliteDatabase& db, std::string& error);

// Within a transaction: counts the unit's earlier runs into run.attempt and inserts the run.
// In an outbox, only the runs that wait are counted, beside elsewhere (the server's).
struct AttemptCount {
    bool outbox = false;
    int elsewhere = 0;
};
bool insert_started_run(const SqliteDatabase& db, StoredRun& run, std::string& error,
                        AttemptCount count = {});
// Within a transaction: the run's end, verdict and figures.
bool complete_run(const SqliteDatabase& db, const StoredRun& run, std::string& error);
// The runs of serial (and part, when not empty), oldest first, with their figures.
bool read_history(const SqliteDatabase& db, const std::string& serial, const std::string& part,
                  std::vector<StoredRun>& runs);
// The runs of selection, as RunStore::select_runs.
bool read_selection(const SqliteDatabase& db, const RunSelection& selection,
                    std::vector<StoredRun>& runs);

// The outbox: the runs that wait to be forwarded, each with why it still waits.
// Marks the run as waiting (within a transaction).
bool mark_waiting(const SqliteDatabase& db, const std::string& uuid, std::string& error);
// The waiting runs, oldest first, at most limit of them, each read whole.
bool waiting_runs(const SqliteDatabase& db, int limit, std::vector<StoredRun>& runs,
                  std::string& error);
// A run forwarded as it was read (with verdict): it waits no more, and a finished one leaves
// the outbox. A run that changed since (it ended meanwhile) still waits.
bool note_forwarded(const SqliteDatabase& db, const StoredRun& run, std::string& error);
// Why the runs that wait still wait, after a forward that failed.
bool note_reason(const SqliteDatabase& db, const std::string& reason, std::string& error);
// Each reason with how many runs wait for it.
bool waiting_reasons(const SqliteDatabase& db, std::vector<std::pair<std::string, int>>& reasons,
                     std::string& error);

}  // namespace adda
