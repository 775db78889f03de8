// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/sqlite_store.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite_database.h"
#include "store/sqlite_runs.h"

namespace adda {

namespace {

class SqliteStore final : public RunStore {
  public:
    explicit SqliteStore(SqliteDatabase db) : db_(std::move(db)) {}

    bool start_run(StoredRun& run, std::string& error) override {
        return db_.transaction(error,
                               [&](std::string& why) { return insert_started_run(db_, run, why); });
    }

    bool finish_run(const StoredRun& run, std::string& error) override {
        return db_.transaction(error,
                               [&](std::string& why) { return complete_run(db_, run, why); });
    }

    bool history(const std::string& serial, const std::string& part, std::vector<StoredRun>& runs,
                 std::string& error) override {
        return read([&] { return read_history(db_, serial, part, runs); }, runs, error);
    }

    bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                     std::string& error) override {
        return read([&] { return read_selection(db_, selection, runs); }, runs, error);
    }

  protected:
    std::string shown_target() const override { return db_.path(); }

  private:
    // Reads into runs with body. A file read as it is on the disk that a run began to write
    // meanwhile (its log is there now) may have changed under the read: it is read again
    // through SQLite's log and locks, as any reader of a file being written.
    bool read(const std::function<bool()>& body, std::vector<StoredRun>& runs, std::string& error) {
        bool read = body();
        if (db_.read_as_it_is() && db_.log_beside()) {
            std::optional<SqliteDatabase> again =
                SqliteDatabase::open_for_reading(db_.path(), error);
            if (!again) {
                return false;
            }
            db_ = std::move(*again);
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
    return std::make_unique<SqliteStore>(std::move(*db));
}

}  // namespace adda
