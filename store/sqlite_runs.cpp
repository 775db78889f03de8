// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/sqlite_runs.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace adda {

const SqlDialect& sqlite_dialect() {
    static const SqlDialect dialect{
        "SQLite",
        {"TEXT", "INTEGER", "INTEGER", "REAL", "INTEGER", "TEXT", "BLOB"},
        '?',
        false,
        "IS",
        "rowid",
        true,
        "instr",
        {"strftime('%Y-%m-%d', ", " / 1000, 'unixepoch')"}};
    return dialect;
}

namespace {

// The file's schema version: 0 for an empty file; nullopt (with error) for one that holds
// tables but none of the store's, or a version this program does not know. Within a transaction:
// the tables are counted, and the store's own looked for, in one statement, which begins the
// transaction's one view of the file; the version is then read in that same view. (A lookup of the
// table by preparing a statement, then a count, would see two moments of a file whose tables
// another run is making, and could find tables but none of the store's.)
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
    // Read as text, within bounds: a crafted file's number never steers the steps below.
    return known_schema_version("the store " + db.path(), version.text(0), error);
}

// Runs a statement that gives no rows; a row counts as a failure too. step() answers SQLITE_MISUSE
// for a statement that could not be prepared, so the callers need no check of prepared() first.
bool done(const SqliteDatabase& db, SqliteStatement& statement, std::string& error) {
    if (statement.step() != SQLITE_DONE) {
        error = db.error_line();
        return false;
    }
    return true;
}

void bind_values(SqliteStatement& statement, int first, const std::vector<SqlValue>& values) {
    int n = first;
    for (const SqlValue& value : values) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            statement.bind_text(n, *text);
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            statement.bind_int(n, *integer);
        } else if (const auto* real = std::get_if<double>(&value)) {
            statement.bind_real(n, *real);
        } else {
            statement.bind_int(n, std::optional<std::int64_t>());
        }
        ++n;
    }
}

SqlValue value_of(const SqliteStatement& row, int column) {
    switch (sqlite3_column_type(row.get(), column)) {
        case SQLITE_INTEGER: return row.integer(column);
        case SQLITE_FLOAT: return *row.real(column);
        case SQLITE_NULL: return {};
        default: return row.text(column);
    }
}

std::vector<SqlValue> values_of(const SqliteStatement& row, int first, int count) {
    std::vector<SqlValue> values;
    for (int column = first; column < first + count; ++column) {
        values.push_back(value_of(row, column));
    }
    return values;
}

constexpr int kFigureValues = 9;  // position, name, value, low, high, band, unit, outcome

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
        insert.bind_int(2, readings_first(at));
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
    const std::string sql = "INSERT INTO figures (run_uuid, " + figure_columns() +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
    SqliteStatement insert(db.get(), sql.c_str());
    for (std::size_t i = 0; i < run.figures.size(); ++i) {
        sqlite3_reset(insert.get());
        insert.bind_text(1, run.uuid);
        bind_values(insert, 2, figure_values(i, run.figures[i]));
        if (!done(db, insert, error)) {
            return false;
        }
    }
    return true;
}

// The run's readings, with rows prepared as readings_select() and reset here.
bool read_readings(SqliteStatement& rows, StoredRun& run) {
    sqlite3_reset(rows.get());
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

const char* const kReadingsSelect = "SELECT data FROM readings WHERE run_uuid = ?1 ORDER BY first";

// The run's figures, with figures prepared as figures_select() and reset here.
bool read_figures(SqliteStatement& figures, StoredRun& run) {
    sqlite3_reset(figures.get());
    figures.bind_text(1, run.uuid);
    int step = SQLITE_ROW;
    while ((step = figures.step()) == SQLITE_ROW) {
        run.figures.push_back(figure_of_values(values_of(figures, 0, kFigureValues)));
    }
    return step == SQLITE_DONE;
}

std::string figures_select() {
    return "SELECT " + figure_columns() + " FROM figures WHERE run_uuid = ?1 ORDER BY position";
}

// A text column of the current row without a copy; empty for NULL.
std::string_view text_view(const SqliteStatement& row, int column) {
    // The view points into SQLite's own memory and ends with the next step or reset of the
    // statement, so what must outlive the row has to be copied. The length is asked for after the
    // text, so that it is the length of the UTF-8 form.
    const unsigned char* text = sqlite3_column_text(row.get(), column);
    if (text == nullptr) {
        return {};
    }
    return {reinterpret_cast<const char*>(text),
            static_cast<std::size_t>(sqlite3_column_bytes(row.get(), column))};
}

}  // namespace

std::optional<int> read_schema_version(SqliteDatabase& db, std::string& error) {
    // One read transaction: the version and the tables from one moment of the file, which
    // another run may be making the tables of.
    if (!db.exec("BEGIN")) {
        error = db.error_line();
        return std::nullopt;
    }
    std::optional<int> version = schema_version(db, error);
    db.exec("COMMIT");
    return version;
}

bool bring_up_to_date(SqliteDatabase& db, std::string& error) {
    std::optional<int> version = read_schema_version(db, error);
    if (!version) {
        return false;
    }
    if (*version == kStoreSchemaVersion) {
        return true;
    }
    // Another run may be migrating the same file: the version is read again under the lock.
    return db.transaction(error, [&](std::string& why) {
        version = schema_version(db, why);
        if (!version) {
            return false;
        }
        for (int step = *version + 1; step <= kStoreSchemaVersion; ++step) {
            for (const std::string& statement : migration_step(sqlite_dialect(), step)) {
                if (!db.exec(statement.c_str())) {
                    return false;
                }
            }
        }
        SqliteStatement set(db.get(), version_update(sqlite_dialect()).c_str());
        set.bind_int(1, kStoreSchemaVersion);
        return done(db, set, why);
    });
}

bool insert_started_run(const SqliteDatabase& db, StoredRun& run, std::string& error,
                        bool numbered) {
    run.attempt = numbered ? 1 : 0;
    if (numbered && !run.serial.empty()) {
        SqliteStatement earlier(db.get(), earlier_runs_count(sqlite_dialect()).c_str());
        earlier.bind_text(1, run.serial);
        earlier.bind_text_or_null(2, run.part);
        if (earlier.step() != SQLITE_ROW) {
            error = db.error_line();
            return false;
        }
        run.attempt = static_cast<int>(earlier.integer(0)) + 1;
    }
    SqliteStatement insert(db.get(), run_insert(sqlite_dialect()).c_str());
    bind_values(insert, 1, run_values(run));
    return done(db, insert, error);
}

bool complete_run(const SqliteDatabase& db, const StoredRun& run, std::string& error) {
    SqliteStatement update(db.get(), run_end(sqlite_dialect()).c_str());
    update.bind_text(1, run.uuid);
    bind_values(update, 2, end_values(run));
    if (!done(db, update, error)) {
        return false;
    }
    if (sqlite3_changes(db.get()) != 1) {
        error = "the store " + db.path() + " has lost the run " + run.uuid;
        return false;
    }
    return insert_figures(db, run, error) && insert_readings(db, run, error);
}

StoredRun run_of_row(const SqliteStatement& row) {
    return run_of_values(values_of(row, 0, static_cast<int>(run_column_types().size())));
}

WholeRunReads::WholeRunReads(const SqliteDatabase& db)
    : figures(db.get(), figures_select().c_str()), readings(db.get(), kReadingsSelect) {}

bool read_whole(WholeRunReads& reads, StoredRun& run) {
    return read_figures(reads.figures, run) && read_readings(reads.readings, run);
}

bool read_whole(const SqliteDatabase& db, StoredRun& run) {
    WholeRunReads reads(db);
    return read_whole(reads, run);
}

namespace {

// Below one run selected in this many of the store's, the selection's figures are read run by
// run.
constexpr std::size_t kFewRunsFactor = 8;

// The figures named of each run, found through the figures' key (the run's uuid first).
bool read_figures_of_each(const SqliteDatabase& db, const std::vector<std::string>& names,
                          std::vector<StoredRun>& runs) {
    SqliteStatement figures(
        db.get(), "SELECT name, value, low, high, outcome FROM figures WHERE run_uuid = ?1");
    for (StoredRun& run : runs) {
        sqlite3_reset(figures.get());
        figures.bind_text(1, run.uuid);
        int step = SQLITE_ROW;
        while ((step = figures.step()) == SQLITE_ROW) {
            const std::string_view name = text_view(figures, 0);
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                continue;
            }
            StoredFigure& figure = run.figures.emplace_back();
            figure.name = name;
            figure.value = figures.real(1);
            figure.low = figures.real(2);
            figure.high = figures.real(3);
            figure.outcome = text_view(figures, 4);
        }
        if (step != SQLITE_DONE) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool read_selection(const SqliteDatabase& db, const RunSelection& selection,
                    std::vector<StoredRun>& runs) {
    // The whole file is read: mapped, rather than copied a page at a time (this connection
    // only; nothing is written through it).
    sqlite3_exec(db.get(), "PRAGMA mmap_size = 1073741824", nullptr, nullptr, nullptr);
    // Only what the line's figures need of each run: its identity, verdict and limit set.
    // And the verdict of each run's unit's first attempt ever, wherever it falls.
    const std::string sql = "SELECT " + selected_columns("r.") + ", " +
                            first_verdict_column(sqlite_dialect(), "r.") + " FROM runs r WHERE " +
                            selection_predicate(sqlite_dialect(), selection, "r.");
    SqliteStatement select(db.get(), sql.c_str());
    bind_values(select, 1, selection_values(selection));
    const int columns = static_cast<int>(run_column_types(true).size()) + 1;
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        runs.push_back(selected_run(values_of(select, 0, columns)));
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
    // A window of the store's runs (--since 7d of years of runs): each run's figures found
    // through their key, rather than all the store's figures read for a few of them.
    SqliteStatement size(db.get(), "SELECT max(rowid) FROM runs");
    if (size.step() == SQLITE_ROW &&
        runs.size() * kFewRunsFactor < static_cast<std::size_t>(std::max<std::int64_t>(
                                           0, sqlite3_column_int64(size.get(), 0)))) {
        return read_figures_of_each(db, selection.figure_names, runs);
    }
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        at.emplace(runs[i].uuid, i);
    }
    // The figures in one pass over their table, in the order they were written (a run's
    // together), the names given as one JSON array: a lookup for each run would wander over
    // the whole file. Their value, limits and outcome; not their band or unit.
    std::string names = "[";
    for (const std::string& name : selection.figure_names) {
        names += (names.size() > 1 ? ",\"" : "\"") + name + "\"";
    }
    SqliteStatement figures(db.get(),
                            "SELECT run_uuid, name, value, low, high, outcome FROM figures WHERE "
                            "name IN (SELECT value FROM json_each(?1))");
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
        figure.outcome = text_view(figures, 5);
    }
    return step == SQLITE_DONE;
}

bool each_selected(const SqliteDatabase& db, const RunSelection& selection,
                   const std::function<bool(const std::string& uuid)>& keep,
                   const std::function<bool(const StoredRun&)>& each, bool& stopped) {
    stopped = false;
    SqliteStatement select(db.get(), export_select(sqlite_dialect()).c_str());
    bind_values(select, 1, selection_values(selection));
    SqliteStatement figures(db.get(), figures_select().c_str());
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        StoredRun run = run_of_row(select);
        if (!keep(run.uuid)) {
            continue;
        }
        if (!read_figures(figures, run)) {
            return false;
        }
        if (!each(run)) {
            stopped = true;
            return true;
        }
    }
    return step == SQLITE_DONE;
}

bool read_history(const SqliteDatabase& db, const std::string& serial, const std::string& part,
                  std::vector<StoredRun>& runs) {
    SqliteStatement select(db.get(), history_select(sqlite_dialect()).c_str());
    select.bind_text(1, serial);
    select.bind_text_or_null(2, part);
    SqliteStatement figures(db.get(), figures_select().c_str());
    int step = SQLITE_ROW;
    while ((step = select.step()) == SQLITE_ROW) {
        StoredRun run = run_of_row(select);
        if (!read_figures(figures, run)) {
            return false;
        }
        runs.push_back(std::move(run));
    }
    return step == SQLITE_DONE;
}

}  // namespace adda
