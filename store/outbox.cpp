// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/outbox.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite_database.h"
#include "store/sqlite_runs.h"

namespace adda {

namespace {

// How many waiting runs go to the remote store in one transaction.
constexpr int kForwardBatch = 200;

// The outbox counts only the runs that wait: those forwarded are the remote's to count.
constexpr const char* kWaitingJoin = " JOIN outbox ON run_uuid = uuid";

bool done(const SqliteDatabase& db, SqliteStatement& statement, std::string& error) {
    if (statement.step() != SQLITE_DONE) {
        error = db.error_line();
        return false;
    }
    return true;
}

// Marks the run as waiting (within a transaction).
bool mark_waiting(const SqliteDatabase& db, const std::string& uuid, std::string& error) {
    SqliteStatement mark(db.get(),
                         "INSERT OR REPLACE INTO outbox (run_uuid, reason, tries) VALUES (?1, "
                         "NULL, 0)");
    mark.bind_text(1, uuid);
    return done(db, mark, error);
}

// The waiting runs, oldest first, at most limit of them, each read whole.
bool waiting_runs(const SqliteDatabase& db, int limit, std::vector<StoredRun>& runs,
                  std::string& error) {
    const std::string sql = "SELECT " + run_columns() + std::string(" FROM runs") + kWaitingJoin +
                            " ORDER BY started_unix_ms, runs.rowid LIMIT ?1";
    SqliteStatement select(db.get(), sql.c_str());
    select.bind_int(1, limit);
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        StoredRun run = run_of_row(select);
        if (!read_whole(db, run)) {
            error = db.error_line();
            return false;
        }
        runs.push_back(std::move(run));
    }
    if (step != SQLITE_DONE) {
        error = db.error_line();
        return false;
    }
    return true;
}

// A run forwarded as it was read (with verdict): it waits no more, and a finished one leaves
// the outbox. A run that changed since (it ended meanwhile) still waits.
bool note_forwarded(const SqliteDatabase& db, const StoredRun& run, std::string& error) {
    SqliteStatement unmark(db.get(),
                           "DELETE FROM outbox WHERE run_uuid = ?1 AND "
                           "(SELECT verdict FROM runs WHERE uuid = ?1) = ?2");
    unmark.bind_text(1, run.uuid);
    unmark.bind_text(2, run.verdict);
    if (!done(db, unmark, error)) {
        return false;
    }
    if (sqlite3_changes(db.get()) == 0 || run.verdict == "running") {
        // Still waiting (it ended meanwhile), or still running: the run that holds it
        // completes it here.
        return true;
    }
    SqliteStatement remove(db.get(), "DELETE FROM runs WHERE uuid = ?1");
    remove.bind_text(1, run.uuid);
    return done(db, remove, error);
}

// Why the runs that wait still wait, after a forward that failed.
bool note_reason(const SqliteDatabase& db, const std::string& reason, std::string& error) {
    SqliteStatement note(db.get(), "UPDATE outbox SET reason = ?1, tries = tries + 1");
    note.bind_text(1, reason);
    return done(db, note, error);
}

// Each reason with how many runs wait for it.
bool waiting_reasons(const SqliteDatabase& db, std::vector<std::pair<std::string, int>>& reasons,
                     std::string& error) {
    SqliteStatement select(db.get(),
                           "SELECT coalesce(reason, CASE WHEN verdict = 'running' THEN "
                           "'not tried yet: the run is running, or it did not finish' ELSE "
                           "'not tried yet' END), count(*) FROM outbox JOIN runs ON uuid = "
                           "run_uuid GROUP BY 1 ORDER BY 2 DESC, 1");
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        reasons.emplace_back(select.text(0), static_cast<int>(select.integer(1)));
    }
    if (step != SQLITE_DONE) {
        error = db.error_line();
        return false;
    }
    return true;
}

std::string runs_text(int count) {
    return std::to_string(count) + (count == 1 ? " run" : " runs");
}

class OutboxStore final : public RunStore {
  public:
    OutboxStore(std::unique_ptr<RemoteStore> remote, SqliteDatabase outbox)
        : remote_(std::move(remote)), outbox_(std::move(outbox)) {}

    bool start_run(StoredRun& run, std::string& error) override {
        // What waits goes first; then the attempt counts the remote's runs of the unit too.
        std::string why;
        int forwarded = 0;
        std::optional<int> elsewhere;
        if (forward_waiting(forwarded, why)) {
            elsewhere = remote_->earlier_runs(run);
        }
        const AttemptCount count{kWaitingJoin, elsewhere.value_or(0)};
        if (!outbox_.transaction(error, [&](std::string& failure) {
                return insert_started_run(outbox_, run, failure, count) &&
                       mark_waiting(outbox_, run.uuid, failure);
            })) {
            return false;
        }
        // The started run on the remote store, as a file's store has it; else it waits.
        forward_waiting(forwarded, why);
        return true;
    }

    bool finish_run(const StoredRun& run, std::string& error) override {
        if (!outbox_.transaction(error, [&](std::string& failure) {
                return complete_run(outbox_, run, failure) &&
                       mark_waiting(outbox_, run.uuid, failure);
            })) {
            return false;
        }
        int forwarded = 0;
        std::string why;
        if (!forward_waiting(forwarded, why)) {
            notice_ = "the run waits in the outbox " + outbox_.path() + ": " + why;
            // A remote store that cannot be reached is the run's notice; a station that cannot
            // reach any (its client library missing) still fails the run's status (4) until
            // that is installed, though the run is kept in the outbox and its verdict stands.
            notice_fails_ = !remote_->unreachable().empty();
        }
        return true;
    }

    bool history(const std::string& serial, const std::string& part, std::vector<StoredRun>& runs,
                 std::string& error) override {
        int forwarded = 0;
        return forward_waiting(forwarded, error) && remote_->history(serial, part, runs, error);
    }

    bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                     std::string& error) override {
        int forwarded = 0;
        return forward_waiting(forwarded, error) && remote_->select_runs(selection, runs, error);
    }

    std::string notice() const override { return notice_; }
    bool notice_fails() const override { return notice_fails_; }

    bool forward(std::string& report, std::string& error) override {
        int forwarded = 0;
        std::string why;
        const bool all = forward_waiting(forwarded, why);
        int left = 0;
        if (!count_waiting(left, nullptr, error)) {
            return false;
        }
        report = runs_text(forwarded) + " forwarded to " + remote_->shown();
        if (!all) {
            error = report + "; " + runs_text(left) + (left == 1 ? " waits" : " wait") +
                    " in the outbox " + outbox_.path() + ": " + why;
            return false;
        }
        // Runs still running elsewhere on the station wait for their end, and are counted.
        report += left == 0 ? "; none waits" : "; " + runs_text(left) + " still running here";
        return true;
    }

    bool waiting(std::string& report, std::string& error) override {
        int left = 0;
        std::vector<std::pair<std::string, int>> reasons;
        if (!count_waiting(left, &reasons, error)) {
            return false;
        }
        report = runs_text(left) + (left == 1 ? " waits" : " wait") + " in the outbox " +
                 outbox_.path() + " to be forwarded to " + remote_->shown() + "\n";
        for (const auto& [why, count] : reasons) {
            report += "  " + runs_text(count) + ": " + why + "\n";
        }
        report.pop_back();
        return true;
    }

  protected:
    std::string shown_target() const override { return remote_->shown(); }

  private:
    bool count_waiting(int& left, std::vector<std::pair<std::string, int>>* reasons_out,
                       std::string& error) const {
        std::vector<std::pair<std::string, int>> reasons;
        if (!waiting_reasons(outbox_, reasons, error)) {
            return false;
        }
        for (const auto& reason : reasons) {
            left += reason.second;
        }
        if (reasons_out != nullptr) {
            *reasons_out = std::move(reasons);
        }
        return true;
    }

    // Every run that waits, in batches of one transaction each on the remote store: a batch
    // cut off leaves none of its runs there, and waits for the next try. False with the
    // reason, which the runs that still wait keep.
    bool forward_waiting(int& forwarded, std::string& why) {
        std::string local_error;
        if (!remote_->connect(why)) {
            note_reason(outbox_, why, local_error);
            return false;
        }
        std::string seen_uuid;
        for (;;) {
            std::vector<StoredRun> runs;
            if (!waiting_runs(outbox_, kForwardBatch, runs, why)) {
                return false;
            }
            // A batch of runs that are all still running (here or killed) is forwarded once.
            if (runs.empty() || runs.front().uuid == seen_uuid) {
                return true;
            }
            seen_uuid = runs.front().uuid;
            if (!remote_->put_runs(runs, why)) {
                note_reason(outbox_, why, local_error);
                return false;
            }
            if (!outbox_.transaction(why, [&](std::string& failure) {
                    for (const StoredRun& run : runs) {
                        if (!note_forwarded(outbox_, run, failure)) {
                            return false;
                        }
                    }
                    return true;
                })) {
                return false;
            }
            forwarded += static_cast<int>(runs.size());
        }
    }

    std::unique_ptr<RemoteStore> remote_;
    SqliteDatabase outbox_;
    std::string notice_;
    bool notice_fails_ = false;
};

}  // namespace

std::unique_ptr<RunStore> open_through_outbox(std::unique_ptr<RemoteStore> remote,
                                              const std::string& outbox, std::string& error) {
    if (outbox.empty()) {
        error = "the store " + remote->shown() + ": needs an outbox on this station";
        return nullptr;
    }
    std::optional<SqliteDatabase> db = SqliteDatabase::open(outbox, error);
    if (!db || !bring_up_to_date(*db, error)) {
        return nullptr;
    }
    return std::make_unique<OutboxStore>(std::move(remote), std::move(*db));
}

}  // namespace adda
