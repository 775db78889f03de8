// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/libpq_calls.h"
#include "store/outbox.h"
#include "store/postgres_target.h"
#include "store/store_schema.h"

namespace adda {

namespace {

// libpq's message, which may run over several lines, as one.
std::string one_line(const char* message) {
    std::string line;
    bool space = false;
    // A null message is accepted and, like an empty one, ends as "no reason given".
    for (const char* c = message; c != nullptr && *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r' || *c == '\t') {
            // The break is only remembered here and written before the next visible character, so
            // leading and trailing breaks vanish and a run of them becomes one space: "no
            // route\n\tIs it up?\n" gives "no route Is it up?".
            space = !line.empty();
            continue;
        }
        if (space) {
            line += ' ';
            space = false;
        }
        line += *c;
    }
    return line.empty() ? "no reason given" : line;
}

class Result {
  public:
    explicit Result(PGresult* result) : result_(result) {}
    ~Result() { PQclear(result_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    PGresult* get() const { return result_; }
    bool ok() const {
        const ExecStatusType status = PQresultStatus(result_);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    int rows() const { return PQntuples(result_); }
    bool null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
    std::string text(int row, int column) const {
        return null(row, column) ? "" : PQgetvalue(result_, row, column);
    }
    std::optional<std::int64_t> integer(int row, int column) const {
        if (null(row, column)) {
            return std::nullopt;
        }
        return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
    }
    std::optional<double> real(int row, int column) const {
        if (null(row, column)) {
            return std::nullopt;
        }
        return std::strtod(PQgetvalue(result_, row, column), nullptr);
    }
    // Column column of row as a value of its column's type.
    SqlValue value(int row, int column, ColumnType type) const {
        if (null(row, column)) {
            return {};
        }
        switch (type) {
            case ColumnType::Integer:
            case ColumnType::BigInteger: return integer(row, column).value_or(0);
            case ColumnType::Boolean: return std::int64_t{text(row, column) == "t" ? 1 : 0};
            case ColumnType::Real: return real(row, column).value_or(0);
            default: return text(row, column);
        }
    }
    std::vector<SqlValue> values(int row, int first, const std::vector<ColumnType>& types) const {
        std::vector<SqlValue> out;
        for (std::size_t i = 0; i < types.size(); ++i) {
            out.push_back(value(row, first + static_cast<int>(i), types[i]));
        }
        return out;
    }

  private:
    PGresult* result_;
};

// The parameters of one statement, as text; an empty optional is NULL.
class Parameters {
  public:
    void text(const std::string& value) { values_.emplace_back(value); }
    void text_or_null(const std::string& value) {
        values_.emplace_back(value.empty() ? std::nullopt : std::optional<std::string>(value));
    }
    void integer(std::optional<std::int64_t> value) {
        values_.emplace_back(value ? std::optional<std::string>(std::to_string(*value))
                                   : std::nullopt);
    }
    void real(std::optional<double> value) {
        if (!value) {
            values_.emplace_back(std::nullopt);
            return;
        }
        char digits[40];
        std::snprintf(digits, sizeof digits, "%.17g", *value);
        values_.emplace_back(digits);
    }
    void add(const SqlValue& value) {
        if (const auto* chars = std::get_if<std::string>(&value)) {
            values_.emplace_back(*chars);
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
            integer(*number);
        } else if (const auto* fraction = std::get_if<double>(&value)) {
            real(*fraction);
        } else {
            values_.emplace_back(std::nullopt);
        }
    }
    void add_all(const std::vector<SqlValue>& values) {
        for (const SqlValue& each : values) {
            add(each);
        }
    }
    int size() const { return static_cast<int>(values_.size()); }
    std::vector<const char*> pointers() const {
        std::vector<const char*> out;
        for (const auto& value : values_) {
            out.push_back(value ? value->c_str() : nullptr);
        }
        return out;
    }

  private:
    std::vector<std::optional<std::string>> values_;
};

// "name = EXCLUDED.name" added to the SET list sets.
void add_update(std::string& sets, const std::string& name) {
    sets += sets.empty() ? "" : ", ";
    sets += name;
    sets += " = EXCLUDED.";
    sets += name;
}

// The figure columns set again when a figure's row is replaced: all but its position.
std::string figure_updates() {
    std::string sets;
    std::string columns = figure_columns();
    std::size_t at = columns.find(", ") + 2;  // after position
    while (at < columns.size()) {
        const std::size_t end = std::min(columns.find(", ", at), columns.size());
        add_update(sets, columns.substr(at, end - at));
        at = end + 2;
    }
    return sets;
}

// The names in a list of columns, "a, b, c".
std::vector<std::string> column_names(const std::string& columns) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < columns.size()) {
        const std::size_t end = std::min(columns.find(", ", at), columns.size());
        names.push_back(columns.substr(at, end - at));
        at = end + 2;
    }
    return names;
}

// names joined by ", ", each after prefix.
std::string column_names_joined(const std::vector<std::string>& names, const char* prefix = "") {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + std::string(prefix) + name;
    }
    return text;
}

// "unnest($first::type[], ...) WITH ORDINALITY AS alias (name, ..., ord)": one row for each
// element of the arrays, column by column, in their order.
std::string unnested(const std::vector<std::string>& names, const std::vector<ColumnType>& types,
                     int first, const char* alias) {
    const SqlDialect& dialect = postgres_dialect();
    std::string arrays;
    for (std::size_t i = 0; i < names.size(); ++i) {
        arrays += (i == 0 ? "" : ", ") + dialect.parameter_text(first + static_cast<int>(i)) +
                  "::" + dialect.type(types[i]) + "[]";
    }
    std::string columns;
    for (const std::string& name : names) {
        columns += name + ", ";
    }
    return "unnest(" + arrays + ") WITH ORDINALITY AS " + alias + " (" + columns + "ord)";
}

// A batch of runs and their figures put on the server in one statement, each column an array
// parameter: the runs' (run_values()' order), then the figures' (the run's uuid, then
// figure_values()' order). A run the server holds finished already is left as it is; one it
// holds still running is ended; one it does not hold is taken, numbered when its attempt is 0 as
// it would be alone, in the batch's order (1 + the unit's runs the server held, and those taken
// before it in the batch); the figures of the runs taken or ended are inserted or replaced
// (always the same positions). Its rows: each such run's uuid and attempt.
std::string put_runs_sql() {
    const SqlDialect& dialect = postgres_dialect();
    const std::vector<std::string> runs = column_names(run_columns());
    const std::vector<std::string> figures = column_names("run_uuid, " + figure_columns());
    std::vector<ColumnType> figure_types = {ColumnType::Uuid};
    for (std::size_t k = 0; k + 1 < figures.size(); ++k) {
        figure_types.push_back(figure_type(k));
    }
    std::string values;
    for (const std::string& name : runs) {
        values += values.empty() ? "" : ", ";
        values += name == "attempt"
                      ? "coalesce(nullif(v.attempt, 0), CASE WHEN v.serial IS NULL THEN 1 ELSE "
                        "coalesce(u.held, 0) + count(*) FILTER (WHERE v.fresh) OVER (PARTITION "
                        "BY v.serial, v.part ORDER BY v.ord) END)"
                      : "v." + name;
    }
    std::string sets;
    for (const std::string& name : end_columns()) {
        add_update(sets, name);
    }
    const int figures_first = static_cast<int>(runs.size()) + 1;
    return "WITH given AS (SELECT * FROM " + unnested(runs, run_column_types(), 1, "g") +
           "), v AS (SELECT given.*, NOT EXISTS (SELECT 1 FROM runs r WHERE r.uuid = "
           "given.uuid) AS fresh FROM given), "
           // Each unit's runs on the server, counted once for the batch.
           "u AS (SELECT serial, part, (SELECT count(*) FROM runs r WHERE r.serial = k.serial "
           "AND r.part " +
           dialect.same +
           " k.part) AS held FROM (SELECT DISTINCT serial, part FROM given WHERE serial IS "
           "NOT NULL) AS k), "
           "up AS (INSERT INTO runs (" +
           run_columns() + ") SELECT " + values +
           " FROM v LEFT JOIN u ON u.serial = v.serial AND u.part " + dialect.same +
           " v.part ORDER BY v.ord ON CONFLICT (uuid) DO UPDATE SET " + sets +
           " WHERE runs.verdict = 'running' RETURNING uuid, attempt), "
           "put AS (INSERT INTO figures (" +
           column_names_joined(figures) + ") SELECT " + column_names_joined(figures, "f.") +
           " FROM " + unnested(figures, figure_types, figures_first, "f") +
           " JOIN up ON up.uuid = f.run_uuid ON CONFLICT (run_uuid, position) DO UPDATE SET " +
           figure_updates() + ") SELECT uuid, attempt FROM up";
}

// An array of text as PostgreSQL reads it: each element quoted, its '"' and '\' escaped.
std::string text_array(const std::vector<std::string>& elements) {
    std::string array = "{";
    for (const std::string& element : elements) {
        array += array.size() > 1 ? ",\"" : "\"";
        for (const char c : element) {
            if (c == '"' || c == '\\') {
                array += '\\';
            }
            array += c;
        }
        array += '"';
    }
    return array + "}";
}

// An array of values as PostgreSQL reads it: NULL bare, text quoted as text_array() quotes it,
// numbers as Parameters gives them.
std::string value_array(const std::vector<SqlValue>& elements) {
    std::string array = "{";
    for (const SqlValue& element : elements) {
        array += array.size() > 1 ? "," : "";
        if (const auto* chars = std::get_if<std::string>(&element)) {
            array += '"';
            for (const char c : *chars) {
                if (c == '"' || c == '\\') {
                    array += '\\';
                }
                array += c;
            }
            array += '"';
        } else if (const auto* number = std::get_if<std::int64_t>(&element)) {
            array += std::to_string(*number);
        } else if (const auto* fraction = std::get_if<double>(&element)) {
            char digits[40];
            std::snprintf(digits, sizeof digits, "%.17g", *fraction);
            array += digits;
        } else {
            array += "NULL";
        }
    }
    return array + "}";
}

// Each unit's lock (its serial and part), taken for the transaction in the order of their keys,
// so that two stations' forwards of the same units wait for each other and never deadlock. A
// run's attempt is counted under it: concurrent inserts of one unit take turns.
constexpr const char* kUnitLocks =
    "SELECT pg_advisory_xact_lock(hashtext('adda_test unit'), k) FROM (SELECT DISTINCT "
    "hashtext(u) AS k FROM unnest($1::text[]) AS u) AS keys ORDER BY k";

// What ends a wait for the server before its deadline: the signal the program was sent (0: none).
std::function<int()>& store_stop() {
    static std::function<int()> stop;
    return stop;
}

// How long one round trip to the server may take on this side: the server's statement timeout
// and as much again, for a server that takes the statement and then never answers.
constexpr std::uint64_t kRoundTripMs = 10000;

std::uint64_t now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

class PostgresRemote final : public RemoteStore {
  public:
    explicit PostgresRemote(std::string target)
        : target_(std::move(target)), shown_(shown_target(target_)) {}
    ~PostgresRemote() override { PQfinish(conn_); }
    PostgresRemote(const PostgresRemote&) = delete;
    PostgresRemote& operator=(const PostgresRemote&) = delete;

    std::string shown() const override { return shown_; }
    // Without libpq no target can be read for its secrets: the run keeps none, and goes to
    // the first server a sync names once libpq is there.
    std::string kept() const override {
        return libpq_missing().empty() ? target_without_secrets(target_, std::string::npos) : "";
    }
    std::string unreachable() const override { return libpq_missing(); }

    // Connected, with the tables made or up to date; false with "the server TARGET: WHY".
    bool connect(std::string& error) override {
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
            return true;
        }
        PQfinish(conn_);
        prepared_.clear();
        if (!unanswered_.empty()) {
            // A server that let a wait run out of its time once is not waited for again by
            // this program's later forwards: a run pays for a silent server once.
            error = unanswered_;
            return false;
        }
        // The target's own options come after the defaults and override them; the timeout's
        // default is this program's only where neither the target nor PGCONNECT_TIMEOUT sets
        // one, so that a station without its server does not wait for it long; so is the
        // statements' timeout, where neither the target's options nor PGOPTIONS set them.
        std::vector<const char*> keywords = {"fallback_application_name"};
        std::vector<const char*> values = {"adda_test"};
        if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
            keywords.push_back("connect_timeout");
            values.push_back(kDefaultConnectTimeout);
        }
        if (std::getenv("PGOPTIONS") == nullptr) {
            keywords.push_back("options");
            values.push_back(kDefaultStatementTimeout);
        }
        keywords.push_back("dbname");
        values.push_back(target_.c_str());
        keywords.push_back(nullptr);
        values.push_back(nullptr);
        stalled_.clear();
        conn_ = PQconnectStartParams(keywords.data(), values.data(), 1);
        if (!connected()) {
            error = failure();
            if (timed_out_) {
                unanswered_ = error;
            }
            PQfinish(conn_);
            conn_ = nullptr;
            return false;
        }
        // The server's notices (a shutdown's warning) are not this program's lines: the one
        // line of a failure says what matters.
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
        return up_to_date(error);
    }

    bool put_runs(std::vector<StoredRun>& runs, std::string& why) override {
        std::vector<std::string> units;
        for (const StoredRun& run : runs) {
            if (!run.serial.empty()) {
                units.push_back(run.serial + '\n' + run.part);
            }
        }
        Parameters locked;
        locked.text(text_array(units));
        bool put = exec("BEGIN").ok() && (units.empty() || exec(kUnitLocks, locked).ok());
        put = put && put_batch(runs, why);
        if (!put || !exec("COMMIT").ok()) {
            if (why.empty()) {
                why = failure();
            }
            exec("ROLLBACK");
            return false;
        }
        return true;
    }

    // The unit's runs on the server, oldest first, with their figures.
    bool history(const std::string& serial, const std::string& part, std::vector<StoredRun>& runs,
                 std::string& error) override {
        Parameters p;
        p.text(serial);
        p.text_or_null(part);
        const Result found = exec(history_select(postgres_dialect()).c_str(), p);
        const Result figures =
            exec(("SELECT f.run_uuid, " + figure_columns_of("f.") +
                  " FROM figures f JOIN runs r ON r.uuid = f.run_uuid WHERE " +
                  history_predicate(postgres_dialect(), "r.") + " ORDER BY f.run_uuid, f.position")
                     .c_str(),
                 p);
        if (!found.ok() || !figures.ok()) {
            error = failure();
            return false;
        }
        std::vector<ColumnType> figure_types;
        for (std::size_t k = 0; k < figure_values(0, {}).size(); ++k) {
            figure_types.push_back(figure_type(k));
        }
        std::map<std::string, std::vector<StoredFigure>> by_run;
        for (int row = 0; row < figures.rows(); ++row) {
            by_run[figures.text(row, 0)].push_back(
                figure_of_values(figures.values(row, 1, figure_types)));
        }
        const std::vector<ColumnType> types = run_column_types();
        for (int row = 0; row < found.rows(); ++row) {
            StoredRun run = run_of_values(found.values(row, 0, types));
            run.figures = std::move(by_run[run.uuid]);
            runs.push_back(std::move(run));
        }
        return true;
    }

    // The runs of selection on the server, in the order they started, with the figures named:
    // what the line's figures need of each, as SQLite's read_selection reads it.
    bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                     std::string& error) override {
        Parameters p;
        p.add_all(selection_values(selection));
        const Result found =
            exec(("SELECT " + selected_columns("r.") + ", " +
                  first_verdict_column(postgres_dialect(), "r.") + " FROM runs r WHERE " +
                  selection_predicate(postgres_dialect(), selection, "r.") +
                  " ORDER BY r.started_unix_ms, r.uuid")
                     .c_str(),
                 p);
        // The figures named: of all the runs in one scan of their table, those of runs not
        // selected left out here, which costs the server less than joining them to the runs;
        // of a window of the runs (--since, --until), joined to its runs, found by their start.
        std::string names = "{";
        for (const std::string& name : selection.figure_names) {
            names += (names.size() > 1 ? ",\"" : "\"") + name + "\"";
        }
        const bool window = selection.since_unix_ms || selection.until_unix_ms;
        Parameters names_only;
        if (window) {
            names_only.add_all(selection_values(selection));
        }
        names_only.text(names + "}");
        // A window of fewer than one run in eight of the store's (as the server last counted
        // them) has each run's figures found through their key: the fence (OFFSET 0) keeps the
        // server from joining them by a scan of the whole table instead.
        const bool few = window && found.ok() && few_runs(found.rows());
        const std::string predicate = selection_predicate(postgres_dialect(), selection, "r.");
        const std::string joined =
            few ? "SELECT r.uuid, f.name, f.value, f.low, f.high, f.outcome FROM runs r CROSS "
                  "JOIN LATERAL (SELECT name, value, low, high, outcome FROM figures WHERE "
                  "run_uuid = r.uuid OFFSET 0) f WHERE " +
                      predicate + " AND f.name = ANY($7::text[])"
                : "SELECT f.run_uuid, f.name, f.value, f.low, f.high, f.outcome FROM figures f "
                  "JOIN runs r ON r.uuid = f.run_uuid WHERE " +
                      predicate + " AND f.name = ANY($7::text[])";
        const Result figures =
            exec(window ? joined.c_str()
                        : "SELECT run_uuid, name, value, low, high, outcome FROM figures WHERE "
                          "name = ANY($1::text[])",
                 names_only);
        if (!found.ok() || !figures.ok()) {
            error = failure();
            return false;
        }
        runs.reserve(runs.size() + static_cast<std::size_t>(found.rows()));
        std::unordered_map<std::string_view, std::size_t> at;
        at.reserve(static_cast<std::size_t>(found.rows()));
        const std::size_t first = runs.size();
        std::vector<ColumnType> types = run_column_types(true);
        types.push_back(ColumnType::Text);  // the unit's first verdict
        for (int row = 0; row < found.rows(); ++row) {
            runs.push_back(selected_run(found.values(row, 0, types)));
        }
        for (std::size_t i = first; i < runs.size(); ++i) {
            at.emplace(runs[i].uuid, i);
        }
        for (int row = 0; row < figures.rows(); ++row) {
            const auto run = at.find(PQgetvalue(figures.get(), row, 0));
            if (run == at.end()) {
                continue;
            }
            StoredFigure& figure = runs[run->second].figures.emplace_back();
            figure.name = figures.text(row, 1);
            figure.value = figures.real(row, 2);
            figure.low = figures.real(row, 3);
            figure.high = figures.real(row, 4);
            figure.outcome = figures.text(row, 5);
        }
        return true;
    }

    // The runs of selection, through a cursor in a read-only transaction, a thousand at a
    // time, each batch's figures read in one statement: the server's answer is never held
    // whole.
    bool each_selected_run(const RunSelection& selection,
                           const std::function<bool(const StoredRun&)>& each,
                           std::string& error) override {
        Parameters p;
        p.add_all(selection_values(selection));
        if (!exec("BEGIN READ ONLY").ok() || !exec(("DECLARE export_runs NO SCROLL CURSOR FOR " +
                                                    export_select(postgres_dialect(), "r."))
                                                       .c_str(),
                                                   p)
                                                  .ok()) {
            error = failure();
            exec("ROLLBACK");
            return false;
        }
        const std::vector<ColumnType> types = run_column_types();
        std::vector<ColumnType> figure_types;
        for (std::size_t k = 0; k < figure_values(0, {}).size(); ++k) {
            figure_types.push_back(figure_type(k));
        }
        for (;;) {
            const Result found = exec("FETCH 1000 FROM export_runs");
            if (!found.ok()) {
                error = failure();
                exec("ROLLBACK");
                return false;
            }
            if (found.rows() == 0) {
                break;
            }
            std::vector<StoredRun> runs;
            std::unordered_map<std::string, std::size_t> at;
            std::string uuids = "{";
            for (int row = 0; row < found.rows(); ++row) {
                runs.push_back(run_of_values(found.values(row, 0, types)));
                at.emplace(runs.back().uuid, runs.size() - 1);
                uuids += (row > 0 ? "," : "") + runs.back().uuid;
            }
            Parameters keys;
            keys.text(uuids + "}");
            const Result figures =
                exec(("SELECT f.run_uuid, " + figure_columns_of("f.") +
                      " FROM figures f WHERE f.run_uuid = ANY($1::uuid[]) ORDER BY f.run_uuid, "
                      "f.position")
                         .c_str(),
                     keys);
            if (!figures.ok()) {
                error = failure();
                exec("ROLLBACK");
                return false;
            }
            for (int row = 0; row < figures.rows(); ++row) {
                if (const auto run = at.find(figures.text(row, 0)); run != at.end()) {
                    runs[run->second].figures.push_back(
                        figure_of_values(figures.values(row, 1, figure_types)));
                }
            }
            for (const StoredRun& run : runs) {
                if (!each(run)) {
                    exec("ROLLBACK");
                    return true;
                }
            }
        }
        exec("ROLLBACK");
        return true;
    }

  private:
    // Whether runs selected are fewer than one in eight of the runs the server last counted
    // (its statistics of the table; none yet: not few).
    bool few_runs(int selected) {
        const Result counted =
            exec("SELECT reltuples::bigint FROM pg_class WHERE oid = 'runs'::regclass");
        if (!counted.ok() || counted.rows() != 1) {
            return false;
        }
        const long long store = std::strtoll(PQgetvalue(counted.get(), 0, 0), nullptr, 10);
        return store > 0 && static_cast<long long>(selected) * 8 < store;
    }

    std::string line(const char* why) const {
        return "the server " + shown_ + ": " + one_line(why);
    }
    std::string failure() const {
        return stalled_.empty() ? line(PQerrorMessage(conn_)) : line(stalled_.c_str());
    }

    // How long the connection may take: its connect_timeout as libpq took it (at least 2 s, as
    // libpq has it); 0 for no limit.
    std::uint64_t connect_allowed_ms() const {
        std::uint64_t allowed = 0;
        PQconninfoOption* options = PQconninfo(conn_);
        for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
                const long seconds = std::strtol(o->val, nullptr, 10);
                allowed =
                    seconds > 0 ? static_cast<std::uint64_t>(std::max(seconds, 2L)) * 1000u : 0;
            }
        }
        PQconninfoFree(options);
        return allowed;
    }

    // Waits for the server's socket to be ready for events until deadline_ms (0: none), a
    // signal the program is sent ending the wait within a fifth of a second; false, with
    // stalled_ saying why, where it did not come to be.
    bool wait_socket(short events, std::uint64_t deadline_ms, std::uint64_t allowed_ms) {
        for (;;) {
            if (store_stop() && store_stop()() != 0) {
                stalled_ = "the wait for the server was ended by a signal";
                return false;
            }
            const std::uint64_t now = now_ms();
            if (deadline_ms != 0 && now >= deadline_ms) {
                stalled_ = "no answer within " + std::to_string(allowed_ms / 1000) + " s";
                timed_out_ = true;
                return false;
            }
            const std::uint64_t left = deadline_ms == 0 ? 200 : deadline_ms - now;
            pollfd fd{PQsocket(conn_), events, 0};
            const int ready = poll(&fd, 1, static_cast<int>(std::min<std::uint64_t>(left, 200)));
            if (ready > 0) {
                return true;
            }
            if (ready < 0 && errno != EINTR) {
                stalled_ = std::strerror(errno);
                return false;
            }
        }
    }

    // The connection started, made within its timeout; false where it could not be.
    bool connected() {
        if (conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD) {
            return false;
        }
        const std::uint64_t allowed = connect_allowed_ms();
        const std::uint64_t deadline = allowed == 0 ? 0 : now_ms() + allowed;
        PostgresPollingStatusType state = PGRES_POLLING_WRITING;
        while (state != PGRES_POLLING_OK) {
            if (state == PGRES_POLLING_FAILED ||
                !wait_socket(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline,
                             allowed)) {
                return false;
            }
            state = PQconnectPoll(conn_);
        }
        return true;
    }

    // The result of the statement sent (sent: what libpq's PQsend* gave), waited for within
    // kRoundTripMs; null where it did not come (the connection is then closed, stalled_ says
    // why) or could not be sent.
    PGresult* round_trip(int sent) {
        if (sent == 0) {
            return nullptr;
        }
        const std::uint64_t deadline = now_ms() + kRoundTripMs;
        while (PQisBusy(conn_) != 0) {
            if (!wait_socket(POLLIN, deadline, kRoundTripMs)) {
                if (timed_out_) {
                    unanswered_ = failure();
                }
                PQfinish(conn_);
                conn_ = nullptr;
                prepared_.clear();
                return nullptr;
            }
            if (PQconsumeInput(conn_) == 0) {
                break;
            }
        }
        PGresult* last = nullptr;
        for (PGresult* next; (next = PQgetResult(conn_)) != nullptr;) {
            PQclear(last);
            last = next;
        }
        return last;
    }

    Result exec(const char* sql) { return Result(round_trip(PQsendQuery(conn_, sql))); }
    Result exec(const char* sql, const Parameters& parameters) {
        const std::vector<const char*> pointers = parameters.pointers();
        return Result(round_trip(PQsendQueryParams(conn_, sql, parameters.size(), nullptr,
                                                   pointers.data(), nullptr, nullptr, 0)));
    }

    static std::string figure_columns_of(const std::string& prefix) {
        std::string columns = figure_columns();
        std::string out = prefix;
        for (const char c : columns) {
            out += c;
            if (c == ' ') {
                out += prefix;
            }
        }
        return out;
    }

    // Within a transaction: the runs and their figures in one statement (put_runs_sql()),
    // prepared once a connection; then the readings of each run taken.
    bool put_batch(std::vector<StoredRun>& runs, std::string& error) {
        const std::size_t run_count = run_column_types().size();
        const std::size_t figure_count = figure_values(0, {}).size() + 1;
        std::vector<std::vector<SqlValue>> columns(run_count + figure_count);
        for (const StoredRun& run : runs) {
            std::vector<SqlValue> values = run_values(run);
            for (std::size_t c = 0; c < run_count; ++c) {
                columns[c].push_back(std::move(values[c]));
            }
            for (std::size_t i = 0; i < run.figures.size(); ++i) {
                columns[run_count].emplace_back(run.uuid);
                std::vector<SqlValue> figure = figure_values(i, run.figures[i]);
                for (std::size_t k = 0; k < figure.size(); ++k) {
                    columns[run_count + 1 + k].push_back(std::move(figure[k]));
                }
            }
        }
        Parameters p;
        for (const std::vector<SqlValue>& column : columns) {
            p.text(value_array(column));
        }
        const char* const name = "put_runs";
        if (prepared_.insert(name).second) {
            const std::string sql = put_runs_sql();
            if (const Result prepare =
                    Result(round_trip(PQsendPrepare(conn_, name, sql.c_str(), 0, nullptr)));
                !prepare.ok()) {
                prepared_.erase(name);
                error = failure();
                return false;
            }
        }
        const std::vector<const char*> values = p.pointers();
        const Result put = Result(round_trip(
            PQsendQueryPrepared(conn_, name, p.size(), values.data(), nullptr, nullptr, 0)));
        if (!put.ok()) {
            error = failure();
            return false;
        }
        // Taken or ended (a row came back): its attempt as the server numbered it, and its
        // readings, when it has them.
        std::unordered_map<std::string, StoredRun*> by_uuid;
        for (StoredRun& run : runs) {
            by_uuid.emplace(run.uuid, &run);
        }
        for (int row = 0; row < put.rows(); ++row) {
            const auto run = by_uuid.find(put.text(row, 0));
            if (run == by_uuid.end()) {
                continue;
            }
            run->second->attempt = static_cast<int>(put.integer(row, 1).value_or(0));
            if (!put_readings(*run->second, error)) {
                return false;
            }
        }
        return true;
    }

    // The run's readings, replaced, as bytea in hexadecimal.
    bool put_readings(const StoredRun& run, std::string& error) {
        Parameters id;
        id.text(run.uuid);
        if (run.reading_data.empty()) {
            return true;
        }
        if (const Result clear = exec("DELETE FROM readings WHERE run_uuid = $1", id);
            !clear.ok()) {
            error = failure();
            return false;
        }
        constexpr std::size_t row_bytes = kReadingsPerRow * kReadingBytes;
        static const char digits[] = "0123456789abcdef";
        for (std::size_t at = 0; at < run.reading_data.size(); at += row_bytes) {
            const std::size_t size = std::min(row_bytes, run.reading_data.size() - at);
            std::string hex = "\\x";
            for (std::size_t i = at; i < at + size; ++i) {
                const auto byte = static_cast<unsigned char>(run.reading_data[i]);
                hex += digits[byte >> 4];
                hex += digits[byte & 0x0F];
            }
            Parameters p;
            p.text(run.uuid);
            p.integer(readings_first(at));
            p.text(hex);
            if (const Result insert =
                    exec("INSERT INTO readings (run_uuid, first, data) VALUES ($1, $2, $3)", p);
                !insert.ok()) {
                error = failure();
                return false;
            }
        }
        return true;
    }

    // The tables made, or migrated, under a lock that another station's first run waits on.
    bool up_to_date(std::string& error) {
        const auto failed = [&] {
            error = failure();
            exec("ROLLBACK");
            return false;
        };
        if (!exec("BEGIN").ok() ||
            !exec("SELECT pg_advisory_xact_lock(hashtext('adda_test results store'))").ok()) {
            return failed();
        }
        const Result tables =
            exec("SELECT to_regclass('adda_store') IS NOT NULL, to_regclass('runs') IS NOT NULL");
        if (!tables.ok()) {
            return failed();
        }
        int version = 0;
        if (tables.text(0, 0) == "t") {
            const Result read = exec("SELECT value FROM adda_store WHERE key = 'schema_version'");
            if (!read.ok() || read.rows() != 1) {
                return failed();
            }
            const std::optional<int> known =
                known_schema_version("the server " + shown_, read.text(0, 0), error);
            if (!known) {
                exec("ROLLBACK");
                return false;
            }
            version = *known;
        } else if (tables.text(0, 1) == "t") {
            exec("ROLLBACK");
            error = "the server " + shown_ +
                    " holds a table runs of something else: it is no "
                    "results store";
            return false;
        }
        for (int step = version + 1; step <= kStoreSchemaVersion; ++step) {
            for (const std::string& statement : migration_step(postgres_dialect(), step)) {
                if (!exec(statement.c_str()).ok()) {
                    return failed();
                }
            }
        }
        if (version != kStoreSchemaVersion) {
            Parameters p;
            p.integer(kStoreSchemaVersion);
            if (!exec(version_update(postgres_dialect()).c_str(), p).ok()) {
                return failed();
            }
        }
        if (!exec("COMMIT").ok()) {
            return failed();
        }
        return true;
    }

    std::string target_;
    std::string shown_;
    PGconn* conn_ = nullptr;
    std::set<std::string> prepared_;  // the statements prepared on conn_
    std::string stalled_;             // why the last wait for the server ended early, or ""
    bool timed_out_ = false;          // a wait for the server ran out of its time
    std::string unanswered_;          // the line of the wait that did, given to later connects
};

}  // namespace

void set_store_stop(std::function<int()> stop) {
    store_stop() = std::move(stop);
}

const SqlDialect& postgres_dialect() {
    static const SqlDialect dialect{
        "PostgreSQL",
        {"TEXT", "INTEGER", "BIGINT", "DOUBLE PRECISION", "BOOLEAN", "UUID", "BYTEA"},
        '$',
        true,
        "IS NOT DISTINCT FROM",
        "uuid",
        false,
        "strpos",
        {"to_char(to_timestamp(", " / 1000) AT TIME ZONE 'UTC', 'YYYY-MM-DD')"}};
    return dialect;
}

std::unique_ptr<RunStore> open_postgres_store(const std::string& target, const std::string& outbox,
                                              std::string& error) {
    return open_through_outbox(std::make_unique<PostgresRemote>(target), outbox, error);
}

}  // namespace adda
