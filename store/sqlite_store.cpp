// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/sqlite_store.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite_database.h"
#include "store/sqlite_runs.h"

namespace adda {

namespace {

// Keeps runs in a single SQLite database object, handing each operation to the shared run
// functions. Writes go through a transaction of db_, while reads call their function directly and
// fetch the error text afterwards. open_sqlite_store brings the tables up to date before it builds
// the object, so the methods rely on the current schema.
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
        return db_.transaction(error,
                               [&](std::string& why) { return complete_run(db_, run, why); });
    }

    bool history(const std::string& serial, const std::string& part, std::vector<StoredRun>& runs,
                 std::string& error) override {
        // The reader returns only a bool, so the message is taken from db_ at once, before another
        // call can replace it.
        if (!read_history(db_, serial, part, runs)) {
            error = db_.error_line();
            return false;
        }
        return true;
    }

    bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                     std::string& error) override {
        if (!read_selection(db_, selection, runs)) {
            error = db_.error_line();
            return false;
        }
        return true;
    }

  protected:
    std::string shown_target() const override { return db_.path(); }

  private:
    SqliteDatabase db_;
};

}  // namespace

std::unique_ptr<RunStore> open_sqlite_store(const std::string& path, std::string& error,
                                            bool create) {
    std::optional<SqliteDatabase> db = SqliteDatabase::open(path, error, create);
    // The order matters: *db may be touched only once the open has succeeded. Whichever step fails
    // has its error passed on.
    if (!db || !bring_up_to_date(*db, error)) {
        return nullptr;
    }
    return std::make_unique<SqliteStore>(std::move(*db));
}

}  // namespace adda
