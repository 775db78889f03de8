// SPDX-License-Identifier: GPL-2.0-or-later
// The store's schema, once for every backend: its tables and their columns, the version each
// column came in and so the steps that bring a store up to date, the mapping of a run, a
// figure and a row of readings to their columns, and the statements built from them (the
// run's insert, its end, the history's and the selection's). A backend gives only its dialect:
// its types, its parameters, and what it says of itself (its upsert, its connection) apart.
// Adding a column is one line of its table here, with the version it comes in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/run_store.h"

namespace adda {

// A column's kind; each dialect names its type.
enum class ColumnType { Text, Integer, BigInteger, Real, Boolean, Uuid, Blob };

// A value as it goes to a column or comes from one: NULL, text (a blob's bytes too), an integer
// (a boolean is 0 or 1) or a real.
using SqlValue = std::variant<std::monostate, std::string, std::int64_t, double>;

// What a backend's SQL is made of.
struct SqlDialect {
    const char* name;  // "SQLite", "PostgreSQL"
    // The type of each ColumnType, in its order.
    const char* types[7];
    // A parameter's text: "?" (SQLite) or "$" (PostgreSQL), then its number.
    char parameter;
    // Whether a parameter compared with NULL is cast to its column's type ("$1::bigint").
    bool typed_parameters;
    // Equal or both NULL: "IS" (SQLite), "IS NOT DISTINCT FROM" (PostgreSQL).
    const char* same;
    // What orders runs that started in the same millisecond.
    const char* tie;
    // Whether the station's own outbox table is made here.
    bool station;
    // The function that finds text in text, 1 for its first character and 0 for none
    // ("instr", "strpos"); and what goes before and after a column of milliseconds to give
    // its day, UTC, as YYYY-MM-DD.
    const char* find;
    const char* day[2];

    const char* type(ColumnType type) const { return types[static_cast<int>(type)]; }
    // Parameter n, cast to type where the dialect casts.
    std::string parameter_text(int n, std::optional<ColumnType> cast = std::nullopt) const;
};

struct ColumnSpec {
    const char* name = "";
    ColumnType type = ColumnType::Text;
    bool not_null = false;
    // The rest of its definition: "PRIMARY KEY", a reference, a check, a default.
    const char* more = "";
    // The schema version it came in (a later one is added by its step).
    int since = 1;
};

struct TableSpec {
    const char* name = "";
    std::vector<ColumnSpec> columns;
    const char* key = "";  // a key of several columns, "PRIMARY KEY (a, b)"
    bool station_only = false;
};

struct IndexSpec {
    const char* name = "";
    const char* table = "";
    const char* columns = "";
    int since = 1;
};

// A view over the tables: its name, its columns, its SELECT in a dialect and the schema version
// it came in (a later version that changes it drops it and makes it again).
struct ViewSpec {
    const char* name = "";
    std::vector<const char*> columns;
    std::string (*select)(const SqlDialect& dialect) = nullptr;
    int since = 4;
};

// The tables, indexes and views, in the order they are made.
const std::vector<TableSpec>& store_tables();
const std::vector<IndexSpec>& store_indexes();
const std::vector<ViewSpec>& store_views();
// "CREATE VIEW name (columns) AS SELECT ..." in dialect.
std::string view_definition(const SqlDialect& dialect, const ViewSpec& view);

// The statements of the step from version - 1 to version (1: the tables of an empty store),
// in dialect; the version itself is written by the caller.
std::vector<std::string> migration_step(const SqlDialect& dialect, int version);
// The statement that writes the schema's version, its one parameter the version.
std::string version_update(const SqlDialect& dialect);
// The columns of the runs table, in their order, "uuid, started_unix_ms, ...", and their
// types (of the selected columns alone, with selected).
std::string run_columns(const char* prefix = "");
std::vector<ColumnType> run_column_types(bool selected = false);

// A run's columns as values, in the order of run_columns(), and a run read back from them.
std::vector<SqlValue> run_values(const StoredRun& run);
StoredRun run_of_values(const std::vector<SqlValue>& values);
// The columns a run's end sets (its end, card, verdict, error and readings), by name.
std::vector<std::string> end_columns();
// The run's insert: "INSERT INTO runs (...) VALUES (...)" with run_values() as its parameters.
std::string run_insert(const SqlDialect& dialect);
// The run's insert as the store that numbers attempts has it: as run_insert(), but a run whose
// attempt is 0 (not numbered yet) is given 1 + the unit's runs already there, counted in the
// same statement; to be run under the unit's lock.
std::string numbered_run_insert(const SqlDialect& dialect);
// The run's end: its first parameter the uuid, then end_values()'s.
std::string run_end(const SqlDialect& dialect);
std::vector<SqlValue> end_values(const StoredRun& run);

// The columns of a figure row after its run's uuid: "position, name, ..., outcome", and a
// figure's values in that order (position first), and back.
std::string figure_columns();
std::vector<SqlValue> figure_values(std::size_t position, const StoredFigure& figure);
StoredFigure figure_of_values(const std::vector<SqlValue>& values, std::size_t first = 0);
// The type of figure column i (position first), for a dialect that casts.
ColumnType figure_type(std::size_t i);
// The readings row's first reading for the row that starts at byte at of a run's data.
std::int64_t readings_first(std::size_t at);

// The history: the runs of serial (its first parameter), of one part when the second is not
// NULL, oldest first; its predicate over runs (as prefix) alone.
std::string history_select(const SqlDialect& dialect);
std::string history_predicate(const SqlDialect& dialect, const char* prefix = "");
// The schema version that text gives, as a store's adda_store row holds it: a decimal integer
// from 1 to kStoreSchemaVersion, read within its bounds. Anything else (a newer version, 0, a
// negative number, a number past int's range, any other text) is nullopt, with the one line that
// names it and of what ("the store PATH", "the server TARGET") in error.
std::optional<int> known_schema_version(const std::string& what, const std::string& text,
                                        std::string& error);
// How many runs the store holds of a unit: its serial and part as parameters 1 and 2.
std::string earlier_runs_count(const SqlDialect& dialect);

// What the line's figures read of a run (RunSelection), in this order, and a run read back
// from them (with first_verdict_column()'s value after them, where it was read).
std::string selected_columns(const char* prefix = "");
StoredRun selected_run(const std::vector<SqlValue>& values);
// The verdict of the first attempt ever of the unit of the run prefix names, where that run
// is a retest (attempt 2 on): its serial and part's attempt 1, the earliest if two say so,
// wherever it falls; NULL for a first attempt (its own verdict is its unit's first) and a run
// not numbered yet.
std::string first_verdict_column(const SqlDialect& dialect, const char* prefix);
// The selection's predicate over runs (as prefix), and its parameters in order: since
// (inclusive), until (exclusive), station, part, lot and limit set version, each NULL to take
// all.
std::string selection_predicate(const SqlDialect& dialect, const char* prefix = "");
std::vector<SqlValue> selection_values(const RunSelection& selection);
// The same predicate for this selection: its bounds on the start only where given, so that
// the store's index of the runs by their start finds a window's runs; the same parameters.
std::string selection_predicate(const SqlDialect& dialect, const RunSelection& selection,
                                const char* prefix = "");

// The export's read of the runs: each selected run's run_columns(), in the order the runs
// started (then by uuid), over runs (as prefix); its parameters selection_values(). Its
// figures are read apart, a run or a batch of runs at a time: sorting the runs alone costs the
// database a tenth of sorting their figures with them.
std::string export_select(const SqlDialect& dialect, const char* prefix = "");

// The tables as docs/STORE.md pictures them, with each dialect's types.
std::string schema_picture(const std::vector<const SqlDialect*>& dialects);

}  // namespace adda
