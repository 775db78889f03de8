// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/store_schema.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace adda {

namespace {

// Empty text goes in as the default SqlValue, so the column holds NULL and not "". text_of turns
// it back into "", so a field written and read again is unchanged. selection_values leans on the
// same rule: a station not given becomes the NULL that its "IS NULL OR" term tests for.
SqlValue text_or_null(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    return text;
}

// An absent value alone becomes NULL; a present 0 is stored as 0, so "not known" and "zero" stay
// apart in the table. number_of narrows the integer back on the way out.
template <typename Number>
SqlValue integer_or_null(const std::optional<Number>& value) {
    if (!value) {
        return {};
    }
    return static_cast<std::int64_t>(*value);
}

SqlValue real_or_null(const std::optional<double>& value) {
    if (!value) {
        return {};
    }
    return *value;
}

// A NULL or a number reads as "", so a getter built on this never fails on a column's content.
std::string text_of(const SqlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    return "";
}

// A real is taken too, its fraction dropped toward zero: 3.9 gives 3. NULL and text give nothing,
// and a caller whose field is no optional picks its own default, as started_unix_ms does with
// value_or(0).
std::optional<std::int64_t> integer_of(const SqlValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return *integer;
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

// The mirror of integer_of: a bound of 5 that comes back as an integer is read as 5.0 and not
// lost. NULL stays absent, which for a figure means that it has no such value or bound.
std::optional<double> real_of(const SqlValue& value) {
    if (const auto* real = std::get_if<double>(&value)) {
        return *real;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*integer);
    }
    return std::nullopt;
}

// Goes through integer_of, so it takes the same kinds of value, then casts to the field's own
// type.
template <typename Number>
std::optional<Number> number_of(const SqlValue& value) {
    if (const auto integer = integer_of(value)) {
        return static_cast<Number>(*integer);
    }
    return std::nullopt;
}

// A column of the runs table with where it goes in a StoredRun.
struct RunField {
    // The order of kRunFields is the order of the names, parameters and values in each statement
    // built from it. Adding a row changes them all together; a column new to the schema also needs
    // its version, so that migration_step adds it to stores that exist.
    ColumnSpec column;
    // put and get are plain function pointers, so the lambdas in the table capture nothing. They
    // have to be each other's inverse: a field that put writes as NULL must come back from get as
    // its empty state.
    SqlValue (*put)(const StoredRun&) = nullptr;
    void (*get)(StoredRun&, const SqlValue&) = nullptr;
    bool at_end = false;    // set again at the run's end
    bool selected = false;  // read for the line's figures (RunSelection)
};

using T = ColumnType;

// 'running' is the verdict of a run whose end is not written yet. The list becomes part of the
// table when it is created, and migration_step has no statement that changes a constraint: a word
// added here alone is still refused by stores made before.
const char* const kVerdictCheck =
    "CHECK (verdict IN ('running', 'pass', 'fail', 'incomplete', 'error'))";
// As with the verdicts, the words are fixed in a store when its figures table is created.
const char* const kOutcomeCheck = "CHECK (outcome IN ('pass', 'fail', 'marginal', 'skipped'))";
// Deleting a row of runs takes its figures and readings with it, so a run can be replaced whole by
// one DELETE and new inserts. SQLite acts on this only where foreign keys are switched on for the
// connection.
const char* const kRunReference = "REFERENCES runs (uuid) ON DELETE CASCADE";

// clang-format off
const RunField kRunFields[] = {
    {{"uuid", T::Uuid, false, "PRIMARY KEY"},
     [](const StoredRun& r) -> SqlValue { return r.uuid; },
     [](StoredRun& r, const SqlValue& v) { r.uuid = text_of(v); }, false, true},
    {{"started_unix_ms", T::BigInteger, true},
     [](const StoredRun& r) -> SqlValue { return r.started_unix_ms; },
     [](StoredRun& r, const SqlValue& v) { r.started_unix_ms = integer_of(v).value_or(0); },
     false, true},
    {{"ended_unix_ms", T::BigInteger},
     [](const StoredRun& r) { return integer_or_null(r.ended_unix_ms); },
     [](StoredRun& r, const SqlValue& v) { r.ended_unix_ms = integer_of(v); }, true, true},
    {{"station", T::Text, true},
     [](const StoredRun& r) -> SqlValue { return r.station; },
     [](StoredRun& r, const SqlValue& v) { r.station = text_of(v); }, false, true},
    {{"host", T::Text, true},
     [](const StoredRun& r) -> SqlValue { return r.host; },
     [](StoredRun& r, const SqlValue& v) { r.host = text_of(v); }},
    {{"operator", T::Text},
     [](const StoredRun& r) { return text_or_null(r.operator_name); },
     [](StoredRun& r, const SqlValue& v) { r.operator_name = text_of(v); }, false, true},
    {{"program", T::Text, true},
     [](const StoredRun& r) -> SqlValue { return r.program; },
     [](StoredRun& r, const SqlValue& v) { r.program = text_of(v); }},
    {{"version", T::Text, true},
     [](const StoredRun& r) -> SqlValue { return r.version; },
     [](StoredRun& r, const SqlValue& v) { r.version = text_of(v); }},
    {{"simulated", T::Boolean, true},
     [](const StoredRun& r) -> SqlValue { return std::int64_t{r.simulated ? 1 : 0}; },
     [](StoredRun& r, const SqlValue& v) { r.simulated = integer_of(v).value_or(0) != 0; }},
    {{"slot", T::Text},
     [](const StoredRun& r) { return text_or_null(r.slot); },
     [](StoredRun& r, const SqlValue& v) { r.slot = text_of(v); }, true},
    {{"io_base", T::Integer},
     [](const StoredRun& r) { return integer_or_null(r.io_base); },
     [](StoredRun& r, const SqlValue& v) { r.io_base = number_of<int>(v); }, true},
    {{"irq", T::Integer},
     [](const StoredRun& r) { return integer_or_null(r.irq); },
     [](StoredRun& r, const SqlValue& v) { r.irq = number_of<int>(v); }, true},
    {{"serial", T::Text},
     [](const StoredRun& r) { return text_or_null(r.serial); },
     [](StoredRun& r, const SqlValue& v) { r.serial = text_of(v); }, false, true},
    {{"part", T::Text},
     [](const StoredRun& r) { return text_or_null(r.part); },
     [](StoredRun& r, const SqlValue& v) { r.part = text_of(v); }, false, true},
    {{"lot", T::Text},
     [](const StoredRun& r) { return text_or_null(r.lot); },
     [](StoredRun& r, const SqlValue& v) { r.lot = text_of(v); }, false, true},
    {{"attempt", T::Integer, true},
     [](const StoredRun& r) -> SqlValue { return std::int64_t{r.attempt}; },
     [](StoredRun& r, const SqlValue& v) { r.attempt = number_of<int>(v).value_or(0); },
     false, true},
    {{"verdict", T::Text, true, kVerdictCheck},
     [](const StoredRun& r) -> SqlValue { return r.verdict; },
     [](StoredRun& r, const SqlValue& v) { r.verdict = text_of(v); }, true, true},
    {{"error", T::Text},
     [](const StoredRun& r) { return text_or_null(r.error); },
     [](StoredRun& r, const SqlValue& v) { r.error = text_of(v); }, true, true},
    {{"command", T::Text, true},
     [](const StoredRun& r) -> SqlValue { return r.command; },
     [](StoredRun& r, const SqlValue& v) { r.command = text_of(v); }},
    {{"readings", T::BigInteger},
     [](const StoredRun& r) { return integer_or_null(r.readings); },
     [](StoredRun& r, const SqlValue& v) { r.readings = number_of<std::uint64_t>(v); }, true},
    {{"limit_set_id", T::Text},
     [](const StoredRun& r) { return text_or_null(r.limit_set_id); },
     [](StoredRun& r, const SqlValue& v) { r.limit_set_id = text_of(v); }, false, true},
    {{"limit_set_version", T::Text},
     [](const StoredRun& r) { return text_or_null(r.limit_set_version); },
     [](StoredRun& r, const SqlValue& v) { r.limit_set_version = text_of(v); }, false, true},
    {{"limit_set_hash", T::Text},
     [](const StoredRun& r) { return text_or_null(r.limit_set_hash); },
     [](StoredRun& r, const SqlValue& v) { r.limit_set_hash = text_of(v); }, false, true},
    // Version 2: the batch a run was one card of.
    {{"batch_id", T::Uuid, false, "", 2},
     [](const StoredRun& r) { return text_or_null(r.batch_id); },
     [](StoredRun& r, const SqlValue& v) { r.batch_id = text_of(v); }},
};
// clang-format on

const ColumnSpec kFigureColumns[] = {
    {"position", T::Integer, true},
    {"name", T::Text, true},
    {"value", T::Real},
    {"low", T::Real},
    {"high", T::Real},
    {"marginal_low", T::Real},
    {"marginal_high", T::Real},
    {"unit", T::Text, true},
    {"outcome", T::Text, true, kOutcomeCheck},
};

// The table is made from the same rows that read and write a run, so a column cannot be in one and
// missing in the other.
std::vector<ColumnSpec> run_table_columns() {
    std::vector<ColumnSpec> columns;
    for (const RunField& field : kRunFields) {
        columns.push_back(field.column);
    }
    return columns;
}

// run_uuid is put in front here and is not in kFigureColumns. figure_columns, figure_values and
// figure_type therefore leave it out too, and whoever writes a figure supplies the run's uuid
// beside them.
std::vector<ColumnSpec> figure_table_columns() {
    std::vector<ColumnSpec> columns = {{"run_uuid", T::Uuid, true, kRunReference}};
    columns.insert(columns.end(), std::begin(kFigureColumns), std::end(kFigureColumns));
    return columns;
}

// The outbox's tries column, for one, becomes "tries", the dialect's integer type, then "NOT NULL
// DEFAULT 0". more is dereferenced, so a column without further constraints needs "" there and not
// a null pointer.
std::string column_definition(const SqlDialect& dialect, const ColumnSpec& column) {
    std::string text = std::string(column.name) + " " + dialect.type(column.type);
    if (column.not_null) {
        text += " NOT NULL";
    }
    if (*column.more != '\0') {
        text += std::string(" ") + column.more;
    }
    return text;
}

// The separator is left out while the text is still empty, so "a", "b" gives "a, b" and an empty
// list gives "". Parts are expected to hold text: an empty first part would get no separator after
// it.
std::string joined(const std::vector<std::string>& parts, const char* between = ", ") {
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : between) + part;
    }
    return text;
}

// Numbers run from first up to first + count - 1: with a "?" marker, first 1 and count 3 give "?1,
// ?2, ?3".
std::string parameters(const SqlDialect& dialect, int first, int count) {
    std::vector<std::string> list;
    for (int n = first; n < first + count; ++n) {
        list.push_back(dialect.parameter_text(n));
    }
    return joined(list);
}

}  // namespace

// The cast is written only when the dialect wants typed parameters and the caller names a type.
// PostgreSQL needs it in places such as "$2 IS NULL", where nothing else tells the server the
// parameter's type; beside a column it can take the type from the column.
std::string SqlDialect::parameter_text(int n, std::optional<ColumnType> cast) const {
    std::string text = parameter + std::to_string(n);
    if (typed_parameters && cast) {
        text += std::string("::") + type(*cast);
    }
    return text;
}

// Built at the first call and kept, so references to it stay good. The order matters:
// migration_step creates the tables as they are listed, and runs has to be there before the tables
// that reference it.
const std::vector<TableSpec>& store_tables() {
    static const std::vector<TableSpec> tables = {
        {"adda_store", {{"key", T::Text, false, "PRIMARY KEY"}, {"value", T::Text, true}}},
        {"runs", run_table_columns()},
        {"figures", figure_table_columns(), "PRIMARY KEY (run_uuid, position)"},
        {"readings",
         {{"run_uuid", T::Uuid, true, kRunReference},
          {"first", T::BigInteger, true},
          {"data", T::Blob, true}},
         "PRIMARY KEY (run_uuid, first)"},
        // The runs that wait on the station to be forwarded, with why they still wait.
        {"outbox",
         {{"run_uuid", T::Uuid, false, "PRIMARY KEY REFERENCES runs (uuid) ON DELETE CASCADE"},
          {"reason", T::Text},
          {"tries", T::Integer, true, "DEFAULT 0"},
          // Version 3: the server the run was made for, without its secrets; NULL for a run
          // kept before, which goes to the first server a sync names.
          {"target", T::Text, false, "", 3}},
         "",
         true},
    };
    return tables;
}

// runs_of_unit begins with serial and part, by which a unit's history and its earlier attempts are
// looked up, with the start after them for the order in time.
const std::vector<IndexSpec>& store_indexes() {
    static const std::vector<IndexSpec> indexes = {
        {"runs_of_unit", "runs", "serial, part, started_unix_ms"},
        {"runs_of_batch", "runs", "batch_id", 2},
        // Version 5: the runs by their start, for the line's figures of a window (--since).
        {"runs_by_start", "runs", "started_unix_ms", 5},
    };
    return indexes;
}

// Gives the statements that take a store from the version before to this one. Version 1 makes the
// tables as they were at version 1, not as they are now, so a new store needs the later steps as
// well, in order. Within a step, tables and columns come before the indexes and views that may
// name them: batch_id and runs_of_batch both arrive in version 2.
std::vector<std::string> migration_step(const SqlDialect& dialect, int version) {
    std::vector<std::string> statements;
    for (const TableSpec& table : store_tables()) {
        // Holds for later columns as well as for the table: a dialect that is no station has no
        // outbox, so version 3 must not try to add target to it.
        if (table.station_only && !dialect.station) {
            continue;
        }
        if (version == 1) {
            std::vector<std::string> lines;
            for (const ColumnSpec& column : table.columns) {
                // A later column made here would be there already when its own step adds it, and
                // that ALTER TABLE would fail.
                if (column.since == 1) {
                    lines.push_back("    " + column_definition(dialect, column));
                }
            }
            if (*table.key != '\0') {
                lines.push_back(std::string("    ") + table.key);
            }
            statements.push_back(std::string("CREATE TABLE ") + table.name + " (\n" +
                                 joined(lines, ",\n") + "\n)");
            continue;
        }
        for (const ColumnSpec& column : table.columns) {
            if (column.since == version) {
                // The table may hold rows by now, so an added column has to allow NULL or carry a
                // default. batch_id and target both allow NULL.
                statements.push_back(std::string("ALTER TABLE ") + table.name + " ADD COLUMN " +
                                     column_definition(dialect, column));
            }
        }
    }
    for (const IndexSpec& index : store_indexes()) {
        if (index.since == version) {
            statements.push_back(std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON " +
                                 index.table + " (" + index.columns + ")");
        }
    }
    for (const ViewSpec& view : store_views()) {
        if (view.since == version) {
            statements.push_back(view_definition(dialect, view));
        }
    }
    if (version == 1) {
        // The row that version_update later changes. It is stored as text, as known_schema_version
        // reads it.
        statements.emplace_back(
            "INSERT INTO adda_store (key, value) VALUES ('schema_version', '1')");
    }
    // Asked of a station alone, because the statement reads the outbox, a table other dialects do
    // not have.
    if (version == 3 && dialect.station) {
        // From version 3 the server numbers a run's attempt when it takes it: the numbers an
        // older station gave its waiting runs are no server's (0: not numbered yet).
        statements.emplace_back(
            "UPDATE runs SET attempt = 0 WHERE uuid IN (SELECT run_uuid "
            "FROM outbox)");
    }
    return statements;
}

// Takes one parameter, the new version as text. It is an UPDATE, so it relies on the row that step
// 1 inserts.
std::string version_update(const SqlDialect& dialect) {
    return "UPDATE adda_store SET value = " + dialect.parameter_text(1) +
           " WHERE key = 'schema_version'";
}

// The prefix carries its own dot: "r." gives "r.uuid, r.started_unix_ms, ...". The names are in
// the order in which run_values writes and run_of_values reads.
std::string run_columns(const char* prefix) {
    std::vector<std::string> names;
    for (const RunField& field : kRunFields) {
        names.push_back(std::string(prefix) + field.column.name);
    }
    return joined(names);
}

// With selected, the types match selected_columns one for one; otherwise they match run_columns.
// The first verdict that selected_run may find after those columns has no type in this list.
std::vector<ColumnType> run_column_types(bool selected) {
    std::vector<ColumnType> types;
    for (const RunField& field : kRunFields) {
        if (field.selected || !selected) {
            types.push_back(field.column.type);
        }
    }
    return types;
}

// One value for each column of run_columns, so values[0], the uuid, belongs to parameter 1, and so
// on.
std::vector<SqlValue> run_values(const StoredRun& run) {
    std::vector<SqlValue> values;
    for (const RunField& field : kRunFields) {
        values.push_back(field.put(run));
    }
    return values;
}

// Values are matched by place, not by name: the row has to come from run_columns. A short row
// leaves the remaining fields at their defaults, and values past the last column are ignored.
StoredRun run_of_values(const std::vector<SqlValue>& values) {
    StoredRun run;
    for (std::size_t i = 0; i < std::size(kRunFields) && i < values.size(); ++i) {
        kRunFields[i].get(run, values[i]);
    }
    return run;
}

// Same filter and same order as end_values; run_end pairs the two by place.
std::vector<std::string> end_columns() {
    std::vector<std::string> names;
    for (const RunField& field : kRunFields) {
        if (field.at_end) {
            names.emplace_back(field.column.name);
        }
    }
    return names;
}

// Stores the attempt exactly as the run gives it, 0 included; numbered_run_insert is the one that
// counts.
std::string run_insert(const SqlDialect& dialect) {
    return "INSERT INTO runs (" + run_columns() + ") VALUES (" +
           parameters(dialect, 1, static_cast<int>(std::size(kRunFields))) + ")";
}

// Takes the same values as run_insert, but an attempt of 0 is numbered by the database. nullif
// turns the 0 into NULL and coalesce falls through to the count: with two runs of this serial and
// part stored, the new one is attempt 3. A number other than 0 is kept. A run without a serial
// matches no row, since "serial = NULL" is not true, and so gets 1.
std::string numbered_run_insert(const SqlDialect& dialect) {
    std::vector<std::string> values;
    int serial = 0;
    int part = 0;
    int n = 1;
    // The first pass notes which parameters hold serial and part (13 and 14 as the table stands),
    // so that the second can name them again inside the attempt's expression, wherever the three
    // columns are in the table.
    for (const RunField& field : kRunFields) {
        const std::string name = field.column.name;
        serial = name == "serial" ? n : serial;
        part = name == "part" ? n : part;
        values.push_back(dialect.parameter_text(n++, field.column.type));
    }
    n = 1;
    for (const RunField& field : kRunFields) {
        if (std::string(field.column.name) == "attempt") {
            std::string counted = "coalesce(nullif(";
            counted += values[static_cast<std::size_t>(n - 1)];
            counted += ", 0), (SELECT count(*) + 1 FROM runs WHERE serial = ";
            counted += dialect.parameter_text(serial, T::Text);
            counted += " AND part ";
            // A run without a part has NULL there, which a plain "=" never matches; the dialect's
            // own comparison stands here instead.
            counted += dialect.same;
            counted += " ";
            counted += dialect.parameter_text(part, T::Text);
            counted += "))";
            // Parameters count from 1 and the vector from 0, hence n - 1. The expression still
            // holds the attempt's own parameter, so the number of values to bind does not change.
            values[static_cast<std::size_t>(n - 1)] = std::move(counted);
        }
        ++n;
    }
    return "INSERT INTO runs (" + run_columns() + ") VALUES (" + joined(values) + ")";
}

// Parameter 1 is the uuid and those of end_values follow from 2: ended_unix_ms is 2, slot 3, and
// verdict 6. A uuid that is not in the table changes no row, which SQL does not count as an error.
std::string run_end(const SqlDialect& dialect) {
    std::vector<std::string> sets;
    int n = 2;
    for (const std::string& name : end_columns()) {
        sets.push_back(name + " = " + dialect.parameter_text(n++));
    }
    return "UPDATE runs SET " + joined(sets) + " WHERE uuid = " + dialect.parameter_text(1);
}

// Leaves out the uuid, which the caller binds first for run_end.
std::vector<SqlValue> end_values(const StoredRun& run) {
    std::vector<SqlValue> values;
    for (const RunField& field : kRunFields) {
        if (field.at_end) {
            values.push_back(field.put(run));
        }
    }
    return values;
}

std::string figure_columns() {
    std::vector<std::string> names;
    for (const ColumnSpec& column : kFigureColumns) {
        names.emplace_back(column.name);
    }
    return joined(names);
}

// The order has to be that of kFigureColumns, which nothing checks: swapping low and high here
// would store them swapped without an error. Name, unit and outcome go in as they are, ""
// included, because their columns are NOT NULL.
std::vector<SqlValue> figure_values(std::size_t position, const StoredFigure& figure) {
    return {static_cast<std::int64_t>(position),
            figure.name,
            real_or_null(figure.value),
            real_or_null(figure.low),
            real_or_null(figure.high),
            real_or_null(figure.marginal_low),
            real_or_null(figure.marginal_high),
            figure.unit,
            figure.outcome};
}

// first is where the figure's columns begin in a wider row. Its position, at(0), is skipped, so
// with first 1 the name is values[2]. A row too short throws std::out_of_range from at().
StoredFigure figure_of_values(const std::vector<SqlValue>& values, std::size_t first) {
    const auto at = [&](std::size_t i) -> const SqlValue& { return values.at(first + i); };
    return {text_of(at(1)), real_of(at(2)), real_of(at(3)), real_of(at(4)),
            real_of(at(5)), real_of(at(6)), text_of(at(7)), text_of(at(8))};
}

// The index counts from position, which is 0, and is not checked against the end of
// kFigureColumns.
ColumnType figure_type(std::size_t i) {
    return kFigureColumns[i].type;
}

// Turns a byte offset into the number of the reading there, counted from 0: an offset of 2 *
// kReadingBytes gives 2. An offset inside a reading rounds down to that reading.
std::int64_t readings_first(std::size_t at) {
    return static_cast<std::int64_t>(at / kReadingBytes);
}

// Parameter 1 is the serial; parameter 2 is the part, or NULL for the unit's runs of any part. The
// type is given only at the IS NULL test, since the comparison with the column settles it in the
// other place.
std::string history_predicate(const SqlDialect& dialect, const char* prefix) {
    return std::string(prefix) + "serial = " + dialect.parameter_text(1) + " AND (" +
           dialect.parameter_text(2, T::Text) + " IS NULL OR " + prefix +
           "part = " + dialect.parameter_text(2) + ")";
}

// Runs that started in the same millisecond are put in order by the dialect's tie, so the history
// does not depend on how the rows are stored.
std::string history_select(const SqlDialect& dialect) {
    return "SELECT " + run_columns() + " FROM runs WHERE " + history_predicate(dialect) +
           " ORDER BY started_unix_ms, " + dialect.tie;
}

// Gives the version only when the text is a whole number from 1 to kStoreSchemaVersion. Otherwise
// it sets error, worded apart for a store that is merely newer and for a text that is no version
// at all.
std::optional<int> known_schema_version(const std::string& what, const std::string& text,
                                        std::string& error) {
    int version = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, version);
    // stop has to reach the end, so "3x" is refused. A number too large for an int fails in
    // from_chars as well, and so gets the last message, not the one about a newer store. "0" and
    // "-1" are numbers, but fall below the range and end there too.
    const bool number = failure == std::errc() && stop == end && !text.empty() && text[0] != '+';
    if (number && version >= 1 && version <= kStoreSchemaVersion) {
        return version;
    }
    if (number && version > kStoreSchemaVersion) {
        error = what + " is of schema version " + std::to_string(version) +
                ", newer than this program's " + std::to_string(kStoreSchemaVersion) +
                ": use a newer adda_test";
        return std::nullopt;
    }
    // Shown as far as a line of the terminal goes: the caller makes it printable.
    constexpr std::size_t kShown = 24;
    // A text of 30 characters is shown as its first 24 and "...".
    const std::string shown = text.size() > kShown ? text.substr(0, kShown) + "..." : text;
    error = what + " is of schema version '" + shown + "', which no adda_test writes (this one " +
            "knows 1 to " + std::to_string(kStoreSchemaVersion) + "): it is not used";
    return std::nullopt;
}

// Matches runs just as the count inside numbered_run_insert does. The two have to stay alike, or
// they would disagree on how many attempts a unit has had.
std::string earlier_runs_count(const SqlDialect& dialect) {
    return std::string("SELECT count(*) FROM runs") +
           " WHERE serial = " + dialect.parameter_text(1) + " AND part " + dialect.same + " " +
           dialect.parameter_text(2, T::Text);
}

std::string selected_columns(const char* prefix) {
    std::vector<std::string> names;
    for (const RunField& field : kRunFields) {
        if (field.selected) {
            names.push_back(std::string(prefix) + field.column.name);
        }
    }
    return joined(names);
}

// Takes a row of selected_columns, optionally followed by first_verdict_column. i moves on
// selected fields alone, so the 14 selected columns use values 0 to 13; fields not selected keep
// their defaults.
StoredRun selected_run(const std::vector<SqlValue>& values) {
    StoredRun run;
    std::size_t i = 0;
    for (const RunField& field : kRunFields) {
        if (field.selected && i < values.size()) {
            field.get(run, values[i++]);
        }
    }
    // One value more than the selected columns is the first verdict. It is NULL for a run that is
    // no retest, which text_of makes "".
    if (i < values.size()) {
        run.first_verdict = text_of(values[i]);
    }
    return run;
}

// The prefix has to name the outer row's table, and by another name than f: without one, "serial"
// inside the subquery would mean f's own column and match any run that has a serial. Should two
// runs carry attempt 1, the earlier start is taken. CASE has no ELSE, so attempts 0 and 1 give
// NULL.
std::string first_verdict_column(const SqlDialect& dialect, const char* prefix) {
    const std::string p = prefix;
    // Looked up for a retest alone: a first attempt is its own, and a run not numbered yet is
    // in no yield.
    return "CASE WHEN " + p +
           "attempt > 1 THEN (SELECT f.verdict FROM runs f WHERE f.serial = " + p +
           "serial AND f.part " + dialect.same + " " + p +
           "part AND f.attempt = 1 ORDER BY f.started_unix_ms, f." + dialect.tie + " LIMIT 1) END";
}

namespace {

// The selection's predicate; with selection, its bounds on the start only where given.
std::string predicate(const SqlDialect& dialect, const char* prefix,
                      const RunSelection* selection) {
    // The place of a term in the list below is its parameter's number, and selection_values gives
    // its values in that same order. A term added or moved in one has to be added or moved in the
    // other.
    struct Term {
        const char* column;
        const char* comparison;
        ColumnType type;
    };
    // Since inclusive, until exclusive: a day's last run is before the next day's first
    // millisecond.
    const Term terms[] = {{"started_unix_ms", ">=", T::BigInteger},
                          {"started_unix_ms", "<", T::BigInteger},
                          {"station", "=", T::Text},
                          {"part", "=", T::Text},
                          {"lot", "=", T::Text},
                          {"limit_set_version", "=", T::Text}};
    std::vector<std::string> parts;
    int n = 1;
    for (const Term& term : terms) {
        const std::string p = dialect.parameter_text(n, term.type);
        const std::string compared =
            std::string(prefix) + term.column + " " + term.comparison + " " + p;
        // A bound not given is no term at all, and one given a plain comparison: the runs of a
        // window are found through runs_by_start, where "? IS NULL OR ..." would read them all.
        if (selection != nullptr && n <= 2) {
            // Terms 1 and 2 are the bounds on the start; n tells which of the two this is.
            const bool given = n == 1 ? selection->since_unix_ms.has_value()
                                      : selection->until_unix_ms.has_value();
            // A bound that is not given still names its parameter, so the statement takes six
            // values whichever are set. NULL is bound to it, which makes "(?1 IS NULL)" true and
            // leaves the rows alone.
            parts.push_back(given ? compared : "(" + p + " IS NULL)");
        } else {
            // A filter not given lets each row through. One that is given also drops the rows
            // where the column is NULL: a run without a lot is in no selection by lot.
            std::string part = "(" + p + " IS NULL OR ";
            part += compared;
            part += ")";
            parts.push_back(std::move(part));
        }
        ++n;
    }
    return joined(parts, " AND ");
}

}  // namespace

// The text does not depend on a selection, so one statement serves them all, with the values bound
// each time.
std::string selection_predicate(const SqlDialect& dialect, const char* prefix) {
    return predicate(dialect, prefix, nullptr);
}

// The text depends on which bounds are set, so it has to be run with the values of that same
// selection. With since alone, it begins "started_unix_ms >= ?1 AND (?2 IS NULL)" for a "?"
// marker.
std::string selection_predicate(const SqlDialect& dialect, const RunSelection& selection,
                                const char* prefix) {
    return predicate(dialect, prefix, &selection);
}

std::string export_select(const SqlDialect& dialect, const char* prefix) {
    const std::string p = prefix;
    // The prefix without its dot is the table's alias: "r." gives "runs r". An empty prefix has no
    // last character to drop, hence the test.
    const std::string runs = p.empty() ? "runs" : "runs " + p.substr(0, p.size() - 1);
    return "SELECT " + run_columns(prefix) + " FROM " + runs + " WHERE " +
           selection_predicate(dialect, prefix) + " ORDER BY " + p + "started_unix_ms, " + p +
           "uuid";
}

// Six values for the six parameters of either selection_predicate. What the selection leaves out
// becomes NULL, which its term reads as no limit.
std::vector<SqlValue> selection_values(const RunSelection& selection) {
    return {integer_or_null(selection.since_unix_ms),
            integer_or_null(selection.until_unix_ms),
            text_or_null(selection.station),
            text_or_null(selection.part),
            text_or_null(selection.lot),
            text_or_null(selection.limit_set_version)};
}

// Draws the schema as text, with a column of types for each dialect, from the same tables that
// migration_step builds from. A table or column added there shows up here with no further work.
std::string schema_picture(const std::vector<const SqlDialect*>& dialects) {
    constexpr std::size_t kName = 20;  // a column's name, after its indent
    constexpr std::size_t kLine = 99;  // longer: its constraints go on a line of their own
    std::vector<std::size_t> widths;
    for (const SqlDialect* dialect : dialects) {
        // Each dialect's column is as wide as its name or its longest type, with two spaces to the
        // next.
        std::size_t width = std::char_traits<char>::length(dialect->name);
        for (const char* type : dialect->types) {
            width = std::max(width, std::char_traits<char>::length(type));
        }
        widths.push_back(width + 2);
    }
    // Text already wider than the column is kept whole, and pushes what follows to the right.
    const auto padded = [](std::string text, std::size_t width) {
        if (text.size() < width) {
            text.append(width - text.size(), ' ');
        }
        return text;
    };
    const auto trimmed = [](std::string text) {
        // For a line of nothing but spaces find_last_not_of gives npos, and npos + 1 is 0, so the
        // whole line is erased.
        text.erase(text.find_last_not_of(' ') + 1);
        return text + "\n";
    };
    std::string picture;
    for (const TableSpec& table : store_tables()) {
        std::string line = padded(table.name, kName + 2);
        for (std::size_t d = 0; d < dialects.size(); ++d) {
            // A "-" holds the place of a dialect without the table, so the columns after it stay
            // in line.
            const bool here = !table.station_only || dialects[d]->station;
            line += padded(here ? dialects[d]->name : "-", widths[d]);
        }
        picture += trimmed(line);
        for (const ColumnSpec& column : table.columns) {
            line = "  " + padded(column.name, kName);
            for (std::size_t d = 0; d < dialects.size(); ++d) {
                const bool here = !table.station_only || dialects[d]->station;
                line += padded(here ? dialects[d]->type(column.type) : "-", widths[d]);
            }
            std::string more = column.not_null ? "NOT NULL" : "";
            if (*column.more != '\0') {
                more += (more.empty() ? "" : " ") + std::string(column.more);
            }
            if (column.since > 1) {
                more += (more.empty() ? "" : " ") + std::string("(version ") +
                        std::to_string(column.since) + ")";
            }
            // The line is measured with its padding. The verdict's constraints always move to a
            // line of their own: 22 characters of indent and name and 78 of constraints make 100,
            // before any type is counted.
            if (line.size() + more.size() <= kLine) {
                picture += trimmed(line + more);
            } else {
                picture += trimmed(line) + "      " + more + "\n";
            }
        }
        if (*table.key != '\0') {
            picture += std::string("  ") + table.key + "\n";
        }
        for (const IndexSpec& index : store_indexes()) {
            if (std::string(index.table) == table.name) {
                picture += std::string("  INDEX ") + index.name + " (" + index.columns + ")" +
                           (index.since > 1 ? " (version " + std::to_string(index.since) + ")"
                                            : std::string()) +
                           "\n";
            }
        }
        picture += "\n";
    }
    // The views: each with its columns, as many a line as fit.
    for (const ViewSpec& view : store_views()) {
        picture +=
            padded(view.name, kName + 2) + "VIEW (version " + std::to_string(view.since) + ")\n";
        std::string line = " ";
        for (std::size_t i = 0; i < view.columns.size(); ++i) {
            const std::string column =
                std::string(" ") + view.columns[i] + (i + 1 < view.columns.size() ? "," : "");
            // The line is written out before the column that would pass kLine, and that column
            // opens the next one; a name is never split.
            if (line.size() + column.size() > kLine) {
                picture += line + "\n";
                line = " ";
            }
            line += column;
        }
        picture += line + "\n\n";
    }
    // Drops the blank lines after the last entry, so the picture ends without a newline.
    picture.erase(picture.find_last_not_of('\n') + 1);
    return picture;
}

}  // namespace adda
