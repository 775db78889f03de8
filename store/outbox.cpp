// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/outbox.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite_database.h"
#include "store/sqlite_runs.h"

namespace adda {

namespace {

// How many waiting runs go to the remote store in one transaction.
constexpr int kForwardBatch = 1000;

// The runs that wait for the store of target: those made for it, and those kept before the
// outbox kept targets (NULL), which go to the first store a sync names.
constexpr const char* kForTarget = "(outbox.target = ?1 OR outbox.target IS NULL)";

bool done(const SqliteDatabase& db, SqliteStatement& statement, std::string& error) {
    if (statement.step() != SQLITE_DONE) {
        error = db.error_line();
        return false;
    }
    return true;
}

// Marks the run as waiting for target (within a transaction); an empty target is none (NULL).
bool mark_waiting(const SqliteDatabase& db, const std::string& uuid, const std::string& target,
                  std::string& error) {
    SqliteStatement mark(db.get(),
                         "INSERT OR REPLACE INTO outbox (run_uuid, reason, tries, target) VALUES "
                         "(?1, NULL, 0, ?2)");
    mark.bind_text(1, uuid);
    mark.bind_text_or_null(2, target);
    return done(db, mark, error);
}

// The runs that wait for target, oldest first, at most limit of them, each read whole.
bool waiting_runs(const SqliteDatabase& db, const std::string& target, int limit,
                  std::vector<StoredRun>& runs, std::string& error) {
    const std::string sql = "SELECT " + run_columns("runs.") +
                            " FROM runs JOIN outbox ON run_uuid = uuid WHERE " + kForTarget +
                            " ORDER BY started_unix_ms, runs.rowid LIMIT ?2";
    SqliteStatement select(db.get(), sql.c_str());
    select.bind_text(1, target);
    select.bind_int(2, limit);
    WholeRunReads reads(db);
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        StoredRun run = run_of_row(select);
        if (!read_whole(reads, run)) {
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

// The uuids of the runs that wait for target.
bool waiting_uuids(const SqliteDatabase& db, const std::string& target,
                   std::set<std::string>& uuids, std::string& error) {
    SqliteStatement select(
        db.get(), (std::string("SELECT run_uuid FROM outbox WHERE ") + kForTarget).c_str());
    select.bind_text(1, target);
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        uuids.insert(select.text(0));
    }
    if (step != SQLITE_DONE) {
        error = db.error_line();
        return false;
    }
    return true;
}

// A run forwarded as it was read (with verdict): it keeps the attempt the remote store gave it,
// it waits no more, and a finished one leaves the outbox. A run that changed since (it ended
// meanwhile) still waits. The statements are prepared once for a batch of runs.
class ForwardedNotes {
  public:
    explicit ForwardedNotes(const SqliteDatabase& db)
        : db_(db),
          number_(db.get(), "UPDATE runs SET attempt = ?2 WHERE uuid = ?1"),
          unmark_(db.get(),
                  "DELETE FROM outbox WHERE run_uuid = ?1 AND "
                  "(SELECT verdict FROM runs WHERE uuid = ?1) = ?2"),
          remove_(db.get(), "DELETE FROM runs WHERE uuid = ?1") {}

    bool note(const StoredRun& run, std::string& error) {
        sqlite3_reset(unmark_.get());
        unmark_.bind_text(1, run.uuid);
        unmark_.bind_text(2, run.verdict);
        if (!done(db_, unmark_, error)) {
            return false;
        }
        if (sqlite3_changes(db_.get()) != 0 && run.verdict != "running") {
            sqlite3_reset(remove_.get());
            remove_.bind_text(1, run.uuid);
            return done(db_, remove_, error);
        }
        // Still waiting (it ended meanwhile), or still running: the run that holds it completes
        // it here, with the server's number.
        if (run.attempt > 0) {
            sqlite3_reset(number_.get());
            number_.bind_text(1, run.uuid);
            number_.bind_int(2, run.attempt);
            return done(db_, number_, error);
        }
        return true;
    }

  private:
    const SqliteDatabase& db_;
    SqliteStatement number_;
    SqliteStatement unmark_;
    SqliteStatement remove_;
};

// Why the runs that wait for target still wait, after a forward that failed.
bool note_reason(const SqliteDatabase& db, const std::string& target, const std::string& reason,
                 std::string& error) {
    SqliteStatement note(
        db.get(),
        (std::string("UPDATE outbox SET reason = ?2, tries = tries + 1 WHERE ") + kForTarget)
            .c_str());
    note.bind_text(1, target);
    note.bind_text(2, reason);
    return done(db, note, error);
}

// The runs that wait, by the target each was made for (target's own first, with those that
// name none), and each reason with how many runs wait for it.
struct Waiting {
    std::string target;
    int count = 0;
    std::vector<std::pair<std::string, int>> reasons;
};

bool waiting_by_target(const SqliteDatabase& db, const std::string& target,
                       std::vector<Waiting>& out, std::string& error) {
    SqliteStatement select(db.get(),
                           "SELECT coalesce(target, ?1), coalesce(reason, CASE WHEN verdict = "
                           "'running' THEN 'not tried yet: the run is running, or it did not "
                           "finish' ELSE 'not tried yet' END), count(*) FROM outbox JOIN runs ON "
                           "uuid = run_uuid GROUP BY 1, 2 ORDER BY coalesce(target, ?1) != ?1, "
                           "1, 3 DESC, 2");
    select.bind_text(1, target);
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        const std::string each = select.text(0);
        if (out.empty() || out.back().target != each) {
            out.push_back({each, 0, {}});
        }
        const int count = static_cast<int>(select.integer(2));
        out.back().count += count;
        out.back().reasons.emplace_back(select.text(1), count);
    }
    if (step != SQLITE_DONE) {
        error = db.error_line();
        return false;
    }
    return true;
}

// The station's runs that wait for target, marked so, with the remote store's: a run the remote
// holds as well is the station's copy (its end is not there yet), with the remote's attempt when
// the station has none; oldest first.
void merge_waiting(std::vector<StoredRun>& runs, std::vector<StoredRun>& local,
                   const std::set<std::string>& waiting) {
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        at.emplace(runs[i].uuid, i);
    }
    for (StoredRun& run : local) {
        if (waiting.count(run.uuid) == 0) {
            continue;
        }
        run.waiting = true;
        const auto found = at.find(run.uuid);
        if (found == at.end()) {
            runs.push_back(std::move(run));
            continue;
        }
        if (run.attempt == 0) {
            run.attempt = runs[found->second].attempt;
        }
        runs[found->second] = std::move(run);
    }
    std::stable_sort(runs.begin(), runs.end(), [](const StoredRun& a, const StoredRun& b) {
        return a.started_unix_ms < b.started_unix_ms;
    });
}

std::string runs_text(int count) {
    return std::to_string(count) + (count == 1 ? " run" : " runs");
}

class OutboxStore final : public RunStore {
  public:
    OutboxStore(std::unique_ptr<RemoteStore> remote, SqliteDatabase outbox)
        : remote_(std::move(remote)), target_(remote_->kept()), outbox_(std::move(outbox)) {}

    bool start_run(StoredRun& run, std::string& error) override {
        // Not numbered here: the remote store numbers the run when it takes it, under its
        // unit's lock, where every station's runs of the unit meet.
        if (!outbox_.transaction(error, [&](std::string& failure) {
                return insert_started_run(outbox_, run, failure, false) &&
                       mark_waiting(outbox_, run.uuid, target_, failure);
            })) {
            return false;
        }
        // The started run on the remote store, as a file's store has it; else it waits.
        int forwarded = 0;
        std::string why;
        forward_waiting(forwarded, why);
        SqliteStatement number(outbox_.get(), "SELECT attempt FROM runs WHERE uuid = ?1");
        number.bind_text(1, run.uuid);
        if (number.step() == SQLITE_ROW) {
            run.attempt = static_cast<int>(number.integer(0));
        }
        return true;
    }

    bool finish_run(const StoredRun& run, std::string& error) override {
        if (!outbox_.transaction(error, [&](std::string& failure) {
                return complete_run(outbox_, run, failure) &&
                       mark_waiting(outbox_, run.uuid, target_, failure);
            })) {
            return false;
        }
        return true;
    }

    // The run's end goes to the remote store only once its verdict is out: the verdict never
    // waits for the lab's server, whose waits each statement's timeout bounds.
    void after_verdict() override {
        int forwarded = 0;
        std::string why;
        if (!forward_waiting(forwarded, why)) {
            notice_ = "the run waits in the outbox " + outbox_.path() + ": " + why;
            // A remote store that cannot be reached is the run's notice; a station that cannot
            // reach any (its client library missing) still fails the run's status (4) until
            // that is installed, though the run is kept in the outbox and its verdict stands.
            notice_fails_ = !remote_->unreachable().empty();
        }
    }

    bool history(const std::string& serial, const std::string& part, std::vector<StoredRun>& runs,
                 std::string& error) override {
        return read_both(
            "of " + serial,
            [&](std::vector<StoredRun>& out, std::string& why) {
                return remote_->history(serial, part, out, why);
            },
            [&](std::vector<StoredRun>& out) { return read_history(outbox_, serial, part, out); },
            runs, error);
    }

    bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                     std::string& error) override {
        return read_both(
            "selected",
            [&](std::vector<StoredRun>& out, std::string& why) {
                return remote_->select_runs(selection, out, why);
            },
            [&](std::vector<StoredRun>& out) { return read_selection(outbox_, selection, out); },
            runs, error);
    }

    // The remote store's runs one at a time, then those of the station that wait for it,
    // marked as waiting (a run the remote holds as well is given as the station's copy). When
    // the remote store cannot be read before its first run, the station's alone, with a notice
    // that says so; an error when it fails after runs were handed on, or the station holds
    // none either.
    bool each_selected_run(const RunSelection& selection,
                           const std::function<bool(const StoredRun&)>& each,
                           std::string& error) override {
        int forwarded = 0;
        std::string why;
        const bool all = forward_waiting(forwarded, why);
        std::set<std::string> waits;
        if (!waiting_uuids(outbox_, target_, waits, error)) {
            return false;
        }
        bool stopped = false;
        std::size_t handed = 0;
        std::string remote_error;
        const bool read = (all || reached_) && remote_->each_selected_run(
                                                   selection,
                                                   [&](const StoredRun& run) {
                                                       if (waits.count(run.uuid) > 0) {
                                                           return true;
                                                       }
                                                       ++handed;
                                                       stopped = !each(run);
                                                       return !stopped;
                                                   },
                                                   remote_error);
        if (stopped) {
            return true;
        }
        // A station that can reach no server at all (its client library missing) says what to
        // install, before any run of its own is handed on.
        if (!read && (handed > 0 || !remote_->unreachable().empty())) {
            error = all ? remote_error : why;
            return false;
        }
        std::size_t held = 0;
        bool local_stopped = false;
        const bool local = each_selected(
            outbox_, selection, [&](const std::string& uuid) { return waits.count(uuid) > 0; },
            [&](const StoredRun& run) {
                StoredRun waiting = run;
                waiting.waiting = true;
                ++held;
                return each(waiting);
            },
            local_stopped);
        if (!local) {
            error = outbox_.error_line();
            return false;
        }
        if (!read) {
            const std::string reason = all ? remote_error : why;
            if (held == 0) {
                error = reason + "; this station's outbox holds no run selected";
                return false;
            }
            notice_ = std::string(reached_ ? "the server could not be read"
                                           : "the server could not be reached") +
                      ": given are only the " + runs_text(static_cast<int>(held)) + " selected" +
                      (held == 1 ? " that waits" : " that wait") + " in this station's outbox " +
                      outbox_.path() +
                      ", not yet on the server; missing: the server's runs selected (" + reason +
                      ")";
        } else if (held > 0) {
            notice_ = runs_text(static_cast<int>(held)) +
                      " selected given as waiting, in this station's outbox " + outbox_.path() +
                      ", not yet on the server: " + why;
        }
        return true;
    }

    std::string notice() const override { return notice_; }
    bool notice_fails() const override { return notice_fails_; }

    bool forward(std::string& report, std::string& error) override {
        int forwarded = 0;
        std::string why;
        const bool all = forward_waiting(forwarded, why);
        std::vector<Waiting> left;
        if (!waiting_by_target(outbox_, target_, left, error)) {
            return false;
        }
        const int ours = !left.empty() && left.front().target == target_ ? left.front().count : 0;
        int others = 0;
        for (const Waiting& each : left) {
            others += each.target == target_ ? 0 : each.count;
        }
        report = runs_text(forwarded) + " forwarded to " + remote_->shown();
        const std::string elsewhere =
            others == 0 ? ""
                        : "; " + runs_text(others) + (others == 1 ? " waits" : " wait") +
                              " for another server (--store-status lists them)";
        if (!all) {
            error = report + "; " + runs_text(ours) + (ours == 1 ? " waits" : " wait") +
                    " in the outbox " + outbox_.path() + ": " + why + elsewhere;
            return false;
        }
        // Runs still running elsewhere on the station wait for their end, and are counted.
        report += ours == 0 ? "; none waits" : "; " + runs_text(ours) + " still running here";
        report += elsewhere;
        return true;
    }

    bool waiting(std::string& report, std::string& error) override {
        std::vector<Waiting> left;
        if (!waiting_by_target(outbox_, target_, left, error)) {
            return false;
        }
        if (left.empty() || left.front().target != target_) {
            left.insert(left.begin(), Waiting{target_, 0, {}});
        }
        report.clear();
        for (const Waiting& each : left) {
            report += runs_text(each.count) + (each.count == 1 ? " waits" : " wait") +
                      " in the outbox " + outbox_.path() + " to be forwarded to " +
                      (each.target == target_ ? remote_->shown() : each.target) + "\n";
            for (const auto& [why, count] : each.reasons) {
                report += "  " + runs_text(count) + ": " + why + "\n";
            }
        }
        report.pop_back();
        return true;
    }

    // The station's waiting runs first: a pass there needs no server.
    bool passed_before(const std::string& serial, const std::string& part, PassedBefore& answer,
                       std::string& error) override {
        answer = {};
        std::vector<StoredRun> runs;
        if (!read_history(outbox_, serial, part, runs)) {
            error = outbox_.error_line();
            return false;
        }
        if (!remote_->connect(answer.unread) ||
            !remote_->history(serial, part, runs, answer.unread)) {
            answer.unread = answer.unread.empty() ? "the server could not be read" : answer.unread;
        }
        for (const StoredRun& run : runs) {
            answer.passed = answer.passed || (run.verdict == "pass" && run.part == part);
        }
        return true;
    }

    // The server's runs of the window with those of the station that wait for it; where the
    // server cannot be read, the waiting ones alone.
    bool count_day(const std::string& station, const DayWindow& window, DayCounts& counts,
                   std::string& error) override {
        RunSelection selection;
        selection.since_unix_ms = window.since_unix_ms;
        selection.until_unix_ms = window.until_unix_ms;
        selection.station = station;
        std::vector<StoredRun> ours;
        std::set<std::string> waits;
        if (!read_selection(outbox_, selection, ours) ||
            !waiting_uuids(outbox_, target_, waits, error)) {
            error = outbox_.error_line();
            return false;
        }
        std::string unread;
        std::vector<StoredRun> theirs;
        const bool read =
            remote_->connect(unread) && remote_->select_runs(selection, theirs, unread);
        if (!read) {
            theirs.clear();
        }
        merge_waiting(theirs, ours, waits);
        counts = count_runs(theirs, [&](const StoredRun& unit) -> std::optional<std::string> {
            std::vector<StoredRun> all;
            if (!read || !remote_->history(unit.serial, unit.part, all, unread)) {
                return std::nullopt;
            }
            for (const StoredRun& run : all) {
                if (run.attempt == 1 && run.part == unit.part) {
                    return run.verdict;
                }
            }
            return std::nullopt;
        });
        counts.unread = read ? unread : (unread.empty() ? "the server could not be read" : unread);
        return true;
    }

    bool state(StoreState& out, std::string& error) override {
        out = {};
        out.file = outbox_.path();
        out.server = remote_->shown();
        out.reachable = remote_->connect(out.why);
        std::vector<Waiting> left;
        if (!waiting_by_target(outbox_, target_, left, error)) {
            return false;
        }
        for (const Waiting& each : left) {
            (each.target == target_ ? out.waiting : out.waiting_elsewhere) += each.count;
        }
        return true;
    }

  protected:
    std::string shown_target() const override { return remote_->shown(); }

  private:
    // The runs the remote store holds (read by remote), with those of the station that wait
    // for it (read by local from the outbox), marked as waiting. When the remote store cannot
    // be read, the station's alone, with a notice that says so and what is missing; an error
    // only when the station holds none of them either.
    template <typename Remote, typename Local>
    bool read_both(const std::string& which, const Remote& remote, const Local& local,
                   std::vector<StoredRun>& runs, std::string& error) {
        int forwarded = 0;
        std::string why;
        const bool all = forward_waiting(forwarded, why);
        std::vector<StoredRun> theirs;
        std::string remote_error;
        const bool read = (all || reached_) && remote(theirs, remote_error);
        if (all && read) {
            runs = std::move(theirs);
            return true;
        }
        std::vector<StoredRun> ours;
        std::set<std::string> waits;
        if (!local(ours) || !waiting_uuids(outbox_, target_, waits, error)) {
            error = outbox_.error_line();
            return false;
        }
        merge_waiting(theirs, ours, waits);
        const std::size_t held = static_cast<std::size_t>(std::count_if(
            theirs.begin(), theirs.end(), [](const StoredRun& r) { return r.waiting; }));
        if (!read) {
            const std::string reason = all ? remote_error : why;
            // A station that can reach no server at all (its client library missing) says
            // what to install, and shows nothing as if the server were only out of reach.
            if (held == 0 || !remote_->unreachable().empty()) {
                error =
                    held == 0 ? reason + "; this station's outbox holds no run " + which : reason;
                return false;
            }
            notice_ = std::string(reached_ ? "the server could not be read"
                                           : "the server could not be reached") +
                      ": shown are only the " + runs_text(static_cast<int>(held)) + " " + which +
                      (held == 1 ? " that waits" : " that wait") + " in this station's outbox " +
                      outbox_.path() + ", not yet on the server; missing: the server's runs " +
                      which + " (" + reason + ")";
        } else if (held > 0) {
            notice_ = runs_text(static_cast<int>(held)) + " " + which +
                      " shown as waiting, in this station's outbox " + outbox_.path() +
                      ", not yet on the server: " + why;
        }
        runs = std::move(theirs);
        return true;
    }

    // Every run that waits for this remote store, in batches of one transaction each there: a
    // batch cut off leaves none of its runs there, and waits for the next try. False with the
    // reason, which the runs that still wait keep.
    bool forward_waiting(int& forwarded, std::string& why) {
        std::string local_error;
        reached_ = remote_->connect(why);
        if (!reached_) {
            note_reason(outbox_, target_, why, local_error);
            return false;
        }
        std::string seen_uuid;
        for (;;) {
            std::vector<StoredRun> runs;
            if (!waiting_runs(outbox_, target_, kForwardBatch, runs, why)) {
                return false;
            }
            // A batch of runs that are all still running (here or killed) is forwarded once.
            if (runs.empty() || runs.front().uuid == seen_uuid) {
                return true;
            }
            seen_uuid = runs.front().uuid;
            if (!remote_->put_runs(runs, why)) {
                note_reason(outbox_, target_, why, local_error);
                return false;
            }
            if (!outbox_.transaction(why, [&](std::string& failure) {
                    ForwardedNotes notes(outbox_);
                    for (const StoredRun& run : runs) {
                        if (!notes.note(run, failure)) {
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
    std::string target_;  // as the runs made for it keep it
    SqliteDatabase outbox_;
    std::string notice_;
    bool notice_fails_ = false;
    bool reached_ = false;  // the last forward connected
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
