// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/sqlite_runs.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace adda {

namespace {

// Each step takes the tables from one version to the next: kMigrations[0] makes version 1 of
// an empty file. A new version appends its step; none is ever changed once released.
// docs/STORE.md describes the tables.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE adda_store (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE runs (
    uuid TEXT PRIMARY KEY,
    started_unix_ms INTEGER NOT NULL,
    ended_unix_ms INTEGER,
    station TEXT NOT NULL,
    host TEXT NOT NULL,
    operator TEXT,
    program TEXT NOT NULL,
    version TEXT NOT NULL,
    simulated INTEGER NOT NULL,
    slot TEXT,
    io_base INTEGER,
    irq INTEGER,
    serial TEXT,
    part TEXT,
    lot TEXT,
    attempt INTEGER NOT NULL,
    verdict TEXT NOT NULL
        CHECK (verdict IN ('running', 'pass', 'fail', 'incomplete', 'error')),
    error TEXT,
    command TEXT NOT NULL,
    readings INTEGER,
    limit_set_id TEXT,
    limit_set_version TEXT,
    limit_set_hash TEXT
);
CREATE INDEX runs_of_unit ON runs (serial, part, started_unix_ms);
CREATE TABLE figures (
    run_uuid TEXT NOT NULL REFERENCES runs (uuid) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    value REAL,
    low REAL,
    high REAL,
    marginal_low REAL,
    marginal_high REAL,
    unit TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN ('pass', 'fail', 'marginal', 'skipped')),
    PRIMARY KEY (run_uuid, position)
);
CREATE TABLE readings (
    run_uuid TEXT NOT NULL REFERENCES runs (uuid) ON DELETE CASCADE,
    first INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY (run_uuid, first)
);
CREATE TABLE outbox (
    run_uuid TEXT PRIMARY KEY REFERENCES runs (uuid) ON DELETE CASCADE,
    reason TEXT,
    tries INTEGER NOT NULL DEFAULT 0
);
INSERT INTO adda_store (key, value) VALUES ('schema_version', '1');
)sql",
    // Version 2: the batch a run was one card of.
    R"sql(
ALTER TABLE runs ADD COLUMN batch_id TEXT;
CREATE INDEX runs_of_batch ON runs (batch_id);
)sql",
};
static_assert(std::size(kMigrations) == kStoreSchemaVersion);

// The file's schema version: 0 for an empty file; nullopt (with error) for one that holds
// tables but none of the store's. Within a transaction: the tables are counted, and the
// store's own looked for, in one statement, which begins the transaction's one view of the
// file; the version is then read in that same view. (A lookup of the table by preparing a
// statement, then a count, would see two moments of a file whose tables another run is
// making, and could find tables but none of the store's.)
std::optional<int> schema_version(const SqliteDatabase& db, std::string& error) {
    SqliteStatement tables(db.get(),
                           "SELECT count(*), count(*) FILTER (WHERE type = 'table' AND name = "
                           "'adda_store') FROM sqlite_schema");
    if (tables.step() != SQLITE_ROW) {
        error = db.error_line();
        return std::nullopt;
    }
    if (tables.integer(1) == 0) {
        if (tables.integer(0) != 0) {
            error = "the store " + db.path() +
                    " holds tables of something else: it is no results store";
            return std::nullopt;
        }
        return 0;
    }
    SqliteStatement version(db.get(), "SELECT value FROM adda_store WHERE key = 'schema_version'");
    if (version.step() != SQLITE_ROW) {
        error = db.error_line();
        return std::nullopt;
    }
    return static_cast<int>(version.integer(0));
}

bool refused_version(const SqliteDatabase& db, int version, std::string& error) {
    if (version <= kStoreSchemaVersion) {
        return false;
    }
    error = "the store " + db.path() + " is of schema version " + std::to_string(version) +
            ", newer than this program's " + std::to_string(kStoreSchemaVersion) +
            ": use a newer adda_test";
    return true;
}

bool done(const SqliteDatabase& db, SqliteStatement& statement, std::string& error) {
    if (statement.step() != SQLITE_DONE) {
        error = db.error_line();
        return false;
    }
    return true;
}

bool insert_readings(const SqliteDatabase& db, const StoredRun& run, std::string& error) {
    SqliteStatement clear(db.get(), "DELETE FROM readings WHERE run_uuid = ?1");
    clear.bind_text(1, run.uuid);
    if (!done(db, clear, error)) {
        return false;
    }
    SqliteStatement insert(db.get(),
                           "INSERT INTO readings (run_uuid, first, data) VALUES (?1, ?2, ?3)");
    constexpr std::size_t row_bytes = kReadingsPerRow * kReadingBytes;
    for (std::size_t at = 0; at < run.reading_data.size(); at += row_bytes) {
        const std::size_t size = std::min(row_bytes, run.reading_data.size() - at);
        sqlite3_reset(insert.get());
        insert.bind_text(1, run.uuid);
        insert.bind_int(2, static_cast<std::int64_t>(at / kReadingBytes));
        insert.bind_blob(3, run.reading_data.data() + at, static_cast<int>(size));
        if (!done(db, insert, error)) {
            return false;
        }
    }
    return true;
}

bool insert_figures(const SqliteDatabase& db, const StoredRun& run, std::string& error) {
    SqliteStatement clear(db.get(), "DELETE FROM figures WHERE run_uuid = ?1");
    clear.bind_text(1, run.uuid);
    if (!done(db, clear, error)) {
        return false;
    }
    SqliteStatement insert(db.get(),
                           "INSERT INTO figures (run_uuid, position, name, value, low, high, "
                           "marginal_low, marginal_high, unit, outcome) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    for (std::size_t i = 0; i < run.figures.size(); ++i) {
        const StoredFigure& figure = run.figures[i];
        sqlite3_reset(insert.get());
        insert.bind_text(1, run.uuid);
        insert.bind_int(2, static_cast<std::int64_t>(i));
        insert.bind_text(3, figure.name);
        insert.bind_real(4, figure.value);
        insert.bind_real(5, figure.low);
        insert.bind_real(6, figure.high);
        insert.bind_real(7, figure.marginal_low);
        insert.bind_real(8, figure.marginal_high);
        insert.bind_text(9, figure.unit);
        insert.bind_text(10, figure.outcome);
        if (!done(db, insert, error)) {
            return false;
        }
    }
    return true;
}

std::optional<std::int64_t> optional_int(std::optional<int> value) {
    if (!value) {
        return std::nullopt;
    }
    return *value;
}

std::optional<std::int64_t> optional_count(std::optional<std::uint64_t> value) {
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

// The columns of a run in the order of kRunColumns.
constexpr const char* kRunColumns =
    "uuid, started_unix_ms, ended_unix_ms, station, host, operator, program, version, "
    "simulated, slot, io_base, irq, serial, part, lot, attempt, verdict, error, command, "
    "readings, limit_set_id, limit_set_version, limit_set_hash, batch_id";

void bind_run(SqliteStatement& statement, const StoredRun& run) {
    statement.bind_text(1, run.uuid);
    statement.bind_int(2, run.started_unix_ms);
    statement.bind_int(3, run.ended_unix_ms);
    statement.bind_text(4, run.station);
    statement.bind_text(5, run.host);
    statement.bind_text_or_null(6, run.operator_name);
    statement.bind_text(7, run.program);
    statement.bind_text(8, run.version);
    statement.bind_int(9, run.simulated ? 1 : 0);
    statement.bind_text_or_null(10, run.slot);
    statement.bind_int(11, optional_int(run.io_base));
    statement.bind_int(12, optional_int(run.irq));
    statement.bind_text_or_null(13, run.serial);
    statement.bind_text_or_null(14, run.part);
    statement.bind_text_or_null(15, run.lot);
    statement.bind_int(16, run.attempt);
    statement.bind_text(17, run.verdict);
    statement.bind_text_or_null(18, run.error);
    statement.bind_text(19, run.command);
    statement.bind_int(20, optional_count(run.readings));
    statement.bind_text_or_null(21, run.limit_set_id);
    statement.bind_text_or_null(22, run.limit_set_version);
    statement.bind_text_or_null(23, run.limit_set_hash);
    statement.bind_text_or_null(24, run.batch_id);
}

StoredRun read_run(const SqliteStatement& row) {
    StoredRun run;
    run.uuid = row.text(0);
    run.started_unix_ms = row.integer(1);
    run.ended_unix_ms = row.optional_integer(2);
    run.station = row.text(3);
    run.host = row.text(4);
    run.operator_name = row.text(5);
    run.program = row.text(6);
    run.version = row.text(7);
    run.simulated = row.integer(8) != 0;
    run.slot = row.text(9);
    if (const auto io_base = row.optional_integer(10)) {
        run.io_base = static_cast<int>(*io_base);
    }
    if (const auto irq = row.optional_integer(11)) {
        run.irq = static_cast<int>(*irq);
    }
    run.serial = row.text(12);
    run.part = row.text(13);
    run.lot = row.text(14);
    run.attempt = static_cast<int>(row.integer(15));
    run.verdict = row.text(16);
    run.error = row.text(17);
    run.command = row.text(18);
    if (const auto readings = row.optional_integer(19)) {
        run.readings = static_cast<std::uint64_t>(*readings);
    }
    run.limit_set_id = row.text(20);
    run.limit_set_version = row.text(21);
    run.limit_set_hash = row.text(22);
    run.batch_id = row.text(23);
    return run;
}

}  // namespace

bool bring_up_to_date(SqliteDatabase& db, std::string& error) {
    // One read transaction: the version and the tables from one moment of the file, which
    // another run may be making the tables of.
    if (!db.exec("BEGIN")) {
        error = db.error_line();
        return false;
    }
    std::optional<int> version = schema_version(db, error);
    db.exec("COMMIT");
    if (!version || refused_version(db, *version, error)) {
        return false;
    }
    if (*version == kStoreSchemaVersion) {
        return true;
    }
    // Another run may be migrating the same file: the version is read again under the lock.
    return db.transaction(error, [&](std::string& why) {
        version = schema_version(db, why);
        if (!version || refused_version(db, *version, why)) {
            return false;
        }
        for (int step = *version; step < kStoreSchemaVersion; ++step) {
            if (!db.exec(kMigrations[step])) {
                return false;
            }
        }
        SqliteStatement set(db.get(),
                            "UPDATE adda_store SET value = ?1 WHERE key = 'schema_version'");
        set.bind_int(1, kStoreSchemaVersion);
        return done(db, set, why);
    });
}

bool insert_started_run(const SqliteDatabase& db, StoredRun& run, std::string& error,
                        AttemptCount count) {
    run.attempt = 1;
    if (!run.serial.empty()) {
        SqliteStatement earlier(
            db.get(), count.outbox ? "SELECT count(*) FROM runs JOIN outbox ON run_uuid = uuid "
                                     "WHERE serial = ?1 AND part IS ?2"
                                   : "SELECT count(*) FROM runs WHERE serial = ?1 AND part IS ?2");
        earlier.bind_text(1, run.serial);
        earlier.bind_text_or_null(2, run.part);
        if (earlier.step() != SQLITE_ROW) {
            error = db.error_line();
            return false;
        }
        run.attempt = static_cast<int>(earlier.integer(0)) + count.elsewhere + 1;
    }
    const std::string sql = std::string("INSERT INTO runs (") + kRunColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                            "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)";
    SqliteStatement insert(db.get(), sql.c_str());
    bind_run(insert, run);
    return done(db, insert, error);
}

bool complete_run(const SqliteDatabase& db, const StoredRun& run, std::string& error) {
    SqliteStatement update(db.get(),
                           "UPDATE runs SET ended_unix_ms = ?2, slot = ?3, io_base = ?4, irq = ?5, "
                           "verdict = ?6, error = ?7, readings = ?8 WHERE uuid = ?1");
    update.bind_text(1, run.uuid);
    update.bind_int(2, run.ended_unix_ms);
    update.bind_text_or_null(3, run.slot);
    update.bind_int(4, optional_int(run.io_base));
    update.bind_int(5, optional_int(run.irq));
    update.bind_text(6, run.verdict);
    update.bind_text_or_null(7, run.error);
    update.bind_int(8, optional_count(run.readings));
    if (!done(db, update, error)) {
        return false;
    }
    if (sqlite3_changes(db.get()) != 1) {
        error = "the store " + db.path() + " has lost the run " + run.uuid;
        return false;
    }
    return insert_figures(db, run, error) && insert_readings(db, run, error);
}

namespace {

bool read_readings(const SqliteDatabase& db, StoredRun& run) {
    SqliteStatement rows(db.get(), "SELECT data FROM readings WHERE run_uuid = ?1 ORDER BY first");
    rows.bind_text(1, run.uuid);
    int step = SQLITE_ROW;
    while ((step = rows.step()) == SQLITE_ROW) {
        const void* data = sqlite3_column_blob(rows.get(), 0);
        const int size = sqlite3_column_bytes(rows.get(), 0);
        if (data != nullptr && size > 0) {
            run.reading_data.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        }
    }
    return step == SQLITE_DONE;
}

bool read_figures(const SqliteDatabase& db, StoredRun& run) {
    SqliteStatement figures(db.get(),
                            "SELECT name, value, low, high, marginal_low, marginal_high, unit, "
                            "outcome FROM figures WHERE run_uuid = ?1 ORDER BY position");
    figures.bind_text(1, run.uuid);
    int step = SQLITE_ROW;
    while ((step = figures.step()) == SQLITE_ROW) {
        run.figures.push_back({figures.text(0), figures.real(1), figures.real(2), figures.real(3),
                               figures.real(4), figures.real(5), figures.text(6), figures.text(7)});
    }
    return step == SQLITE_DONE;
}

}  // namespace

bool mark_waiting(const SqliteDatabase& db, const std::string& uuid, std::string& error) {
    SqliteStatement mark(db.get(),
                         "INSERT OR REPLACE INTO outbox (run_uuid, reason, tries) VALUES (?1, "
                         "NULL, 0)");
    mark.bind_text(1, uuid);
    return done(db, mark, error);
}

bool waiting_runs(const SqliteDatabase& db, int limit, std::vector<StoredRun>& runs,
                  std::string& error) {
    const std::string sql = std::string("SELECT ") + kRunColumns +
                            " FROM runs JOIN outbox ON run_uuid = uuid "
                            "ORDER BY started_unix_ms, runs.rowid LIMIT ?1";
    SqliteStatement select(db.get(), sql.c_str());
    select.bind_int(1, limit);
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        StoredRun run = read_run(select);
        if (!read_figures(db, run) || !read_readings(db, run)) {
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

bool note_reason(const SqliteDatabase& db, const std::string& reason, std::string& error) {
    SqliteStatement note(db.get(), "UPDATE outbox SET reason = ?1, tries = tries + 1");
    note.bind_text(1, reason);
    return done(db, note, error);
}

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

namespace {

// A text column of the current row without a copy; empty for NULL.
std::string_view text_view(const SqliteStatement& row, int column) {
    const unsigned char* text = sqlite3_column_text(row.get(), column);
    if (text == nullptr) {
        return {};
    }
    return {reinterpret_cast<const char*>(text),
            static_cast<std::size_t>(sqlite3_column_bytes(row.get(), column))};
}

}  // namespace

bool read_selection(const SqliteDatabase& db, const RunSelection& selection,
                    std::vector<StoredRun>& runs) {
    // The whole file is read: mapped, rather than copied a page at a time (this connection
    // only; nothing is written through it).
    sqlite3_exec(db.get(), "PRAGMA mmap_size = 1073741824", nullptr, nullptr, nullptr);
    // Only what the line's figures need of each run: its identity, verdict and limit set.
    SqliteStatement select(
        db.get(),
        "SELECT uuid, started_unix_ms, station, operator, serial, part, lot, attempt, verdict, "
        "limit_set_id, limit_set_version, limit_set_hash FROM runs WHERE (?1 IS NULL OR "
        "started_unix_ms >= ?1) "
        "AND (?2 IS NULL OR started_unix_ms < ?2) AND (?3 IS NULL OR station = ?3) AND (?4 IS "
        "NULL OR part = ?4) AND (?5 IS NULL OR lot = ?5) AND (?6 IS NULL OR limit_set_version = "
        "?6)");
    if (selection.since_unix_ms) {
        select.bind_int(1, *selection.since_unix_ms);
    }
    if (selection.until_unix_ms) {
        select.bind_int(2, *selection.until_unix_ms);
    }
    select.bind_text_or_null(3, selection.station);
    select.bind_text_or_null(4, selection.part);
    select.bind_text_or_null(5, selection.lot);
    select.bind_text_or_null(6, selection.limit_set_version);
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        StoredRun& run = runs.emplace_back();
        run.uuid = select.text(0);
        run.started_unix_ms = select.integer(1);
        run.station = select.text(2);
        run.operator_name = select.text(3);
        run.serial = select.text(4);
        run.part = select.text(5);
        run.lot = select.text(6);
        run.attempt = static_cast<int>(select.integer(7));
        run.verdict = select.text(8);
        run.limit_set_id = select.text(9);
        run.limit_set_version = select.text(10);
        run.limit_set_hash = select.text(11);
    }
    if (step != SQLITE_DONE) {
        return false;
    }
    // In the order they were written, sorted here by their start when they are not: SQLite
    // would sort the whole rows in a temporary file.
    const auto earlier = [](const StoredRun& a, const StoredRun& b) {
        return a.started_unix_ms < b.started_unix_ms;
    };
    if (!std::is_sorted(runs.begin(), runs.end(), earlier)) {
        std::stable_sort(runs.begin(), runs.end(), earlier);
    }
    if (runs.empty() || selection.figure_names.empty()) {
        return true;
    }
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        at.emplace(runs[i].uuid, i);
    }
    // The figures in one pass over their table, in the order they were written (a run's
    // together), the names given as one JSON array: a lookup for each run would wander over
    // the whole file. Their value and limits; not their band, unit or outcome.
    std::string names = "[";
    for (const std::string& name : selection.figure_names) {
        names += (names.size() > 1 ? ",\"" : "\"") + name + "\"";
    }
    SqliteStatement figures(db.get(),
                            "SELECT run_uuid, name, value, low, high FROM figures WHERE name IN "
                            "(SELECT value FROM json_each(?1))");
    figures.bind_text(1, names + "]");
    std::string_view last;
    std::size_t last_at = runs.size();
    while ((step = figures.step()) == SQLITE_ROW) {
        const std::string_view uuid = text_view(figures, 0);
        if (last_at == runs.size() || uuid != last) {
            const auto found = at.find(uuid);
            last_at = found == at.end() ? runs.size() : found->second;
            last =
                last_at == runs.size() ? std::string_view() : std::string_view(runs[last_at].uuid);
            if (last_at == runs.size()) {
                continue;
            }
        }
        StoredFigure& figure = runs[last_at].figures.emplace_back();
        figure.name = text_view(figures, 1);
        figure.value = figures.real(2);
        figure.low = figures.real(3);
        figure.high = figures.real(4);
    }
    return step == SQLITE_DONE;
}

bool read_history(const SqliteDatabase& db, const std::string& serial, const std::string& part,
                  std::vector<StoredRun>& runs) {
    const std::string sql = std::string("SELECT ") + kRunColumns +
                            " FROM runs WHERE serial = ?1 AND (?2 IS NULL OR part = ?2) "
                            "ORDER BY started_unix_ms, rowid";
    SqliteStatement select(db.get(), sql.c_str());
    select.bind_text(1, serial);
    select.bind_text_or_null(2, part);
    SqliteStatement figures(db.get(),
                            "SELECT name, value, low, high, marginal_low, marginal_high, unit, "
                            "outcome FROM figures WHERE run_uuid = ?1 ORDER BY position");
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        StoredRun run = read_run(select);
        sqlite3_reset(figures.get());
        figures.bind_text(1, run.uuid);
        int figure_step = SQLITE_ROW;
        while ((figure_step = figures.step()) == SQLITE_ROW) {
            run.figures.push_back({figures.text(0), figures.real(1), figures.real(2),
                                   figures.real(3), figures.real(4), figures.real(5),
                                   figures.text(6), figures.text(7)});
        }
        if (figure_step != SQLITE_DONE) {
            return false;
        }
        runs.push_back(std::move(run));
    }
    return step == SQLITE_DONE;
}

}  // namespace adda
