// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host_calls.h"
#include "store/sqlite_database.h"
#include "store/sqlite_runs.h"
#include "store/store_schema.h"

namespace adda {

namespace {

std::string ends_path(const std::string& store) {
    return store + kStoreEndsSuffix;
}

// Keeps the run, whole, in the store's file of ends that wait.
bool keep_end_beside(const std::string& store, const StoredRun& run, std::string& error) {
    std::optional<SqliteDatabase> ends = SqliteDatabase::open(ends_path(store), error);
    if (!ends || !bring_up_to_date(*ends, error)) {
        return false;
    }
    return ends->transaction(error, [&](std::string& why) {
        SqliteStatement clear(ends->get(), "DELETE FROM runs WHERE uuid = ?1");
        clear.bind_text(1, run.uuid);
        clear.step();
        StoredRun started = run;
        return insert_started_run(*ends, started, why) && complete_run(*ends, run, why);
    });
}

// Writes the ends that wait beside the store into it, each in a transaction of its own; the
// file of ends is removed once none waits. One that cannot be written yet waits on.
void write_waiting_ends(SqliteDatabase& db) {
    const std::string path = ends_path(db.path());
    struct stat st {};
    if (host_calls().lstat(path.c_str(), &st) != 0) {
        return;
    }
    std::string error;
    std::optional<SqliteDatabase> ends = SqliteDatabase::open(path, error, false);
    if (!ends || !bring_up_to_date(*ends, error)) {
        return;
    }
    const std::string sql = "SELECT " + run_columns() + " FROM runs ORDER BY started_unix_ms";
    std::vector<StoredRun> runs;
    {
        SqliteStatement select(ends->get(), sql.c_str());
        while (select.step() == SQLITE_ROW) {
            runs.push_back(run_of_row(select));
            if (!read_whole(*ends, runs.back())) {
                return;
            }
        }
    }
    bool all = true;
    for (const StoredRun& run : runs) {
        if (db.transaction(error, [&](std::string& why) { return complete_run(db, run, why); })) {
            ends->transaction(error, [&](std::string& why) {
                SqliteStatement forget(ends->get(), "DELETE FROM runs WHERE uuid = ?1");
                forget.bind_text(1, run.uuid);
                if (forget.step() != SQLITE_DONE) {
                    why = ends->error_line();
                    return false;
                }
                return true;
            });
        } else {
            all = false;
        }
    }
    ends.reset();
    if (all) {
        host_calls().unlink(path.c_str());
    }
}

class SqliteStore final : public RunStore {
  public:
    explicit SqliteStore(SqliteDatabase db) : db_(std::move(db)) {}

    bool start_run(StoredRun& run, std::string& error) override {
        // Counting the earlier runs and inserting the new one share a transaction, so the attempt
        // number agrees with the rows it was counted from.
        return db_.transaction(error,
                               [&](std::string& why) { return insert_started_run(db_, run, why); });
    }

    bool finish_run(const StoredRun& run, std::string& error) override {
        if (db_.transaction(error, [&](std::string& why) { return complete_run(db_, run, why); })) {
            return true;
        }
        // The end the store could not take (a lock held past the timeout, a full disk, a file
        // size limit) is kept beside it, and written by the next run that opens the store: no
        // finished run stays running. The run itself is still an error with the store's line.
        std::string why;
        if (keep_end_beside(db_.path(), run, why)) {
            error += "; the run's end is kept in " + ends_path(db_.path()) +
                     " until the store's next run writes it there";
        }
        return false;
    }

    bool history(const std::string& serial, const std::string& part, std::vector<StoredRun>& runs,
                 std::string& error) override {
        return read([&] { return read_history(db_, serial, part, runs); }, runs, error);
    }

    bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                     std::string& error) override {
        return read([&] { return read_selection(db_, selection, runs); }, runs, error);
    }

    bool each_selected_run(const RunSelection& selection,
                           const std::function<bool(const StoredRun&)>& each,
                           std::string& error) override {
        // A file read as it is on the disk cannot be read again once runs are handed on: one
        // that a run began to write meanwhile is read through SQLite's log and locks from the
        // start.
        if (db_.read_as_it_is() && db_.log_beside() && !open_again(error)) {
            return false;
        }
        bool stopped = false;
        if (!each_selected(
                db_, selection, [](const std::string&) { return true; }, each, stopped)) {
            error = db_.error_line();
            return false;
        }
        if (!stopped && db_.read_as_it_is() && db_.log_beside()) {
            error = "the store " + db_.path() +
                    " was written while it was read as it is on the disk: read it again";
            return false;
        }
        return true;
    }

  protected:
    std::string shown_target() const override { return db_.path(); }

  private:
    // The file opened again for reading, now through SQLite's log and locks.
    bool open_again(std::string& error) {
        std::optional<SqliteDatabase> again = SqliteDatabase::open_for_reading(db_.path(), error);
        if (!again) {
            return false;
        }
        db_ = std::move(*again);
        return true;
    }

    // Reads into runs with body. A file read as it is on the disk that a run began to write
    // meanwhile (its log is there now) may have changed under the read: it is read again
    // through SQLite's log and locks, as any reader of a file being written.
    bool read(const std::function<bool()>& body, std::vector<StoredRun>& runs, std::string& error) {
        bool read = body();
        if (db_.read_as_it_is() && db_.log_beside()) {
            if (!open_again(error)) {
                return false;
            }
            runs.clear();
            read = body();
        }
        if (!read) {
            error = db_.error_line();
        }
        return read;
    }

    SqliteDatabase db_;
};

}  // namespace

std::unique_ptr<RunStore> open_sqlite_store(const std::string& path, std::string& error,
                                            bool create, bool read_only) {
    if (read_only) {
        std::optional<SqliteDatabase> db = SqliteDatabase::open_for_reading(path, error);
        if (!db) {
            return nullptr;
        }
        const std::optional<int> version = read_schema_version(*db, error);
        if (!version) {
            return nullptr;
        }
        if (*version == kStoreSchemaVersion) {
            return std::make_unique<SqliteStore>(std::move(*db));
        }
        // An empty file, or a store of an older version, is brought up to date first, as a
        // run would, by a user who may write it.
    }
    std::optional<SqliteDatabase> db = SqliteDatabase::open(path, error, create);
    if (!db || !bring_up_to_date(*db, error)) {
        return nullptr;
    }
    write_waiting_ends(*db);
    return std::make_unique<SqliteStore>(std::move(*db));
}

}  // namespace adda
