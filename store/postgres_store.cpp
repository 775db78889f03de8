// SPDX-License-Identifier: GPL-2.0-or-later
#include "store/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/libpq_calls.h"
#include "store/sqlite_database.h"
#include "store/sqlite_runs.h"

namespace adda {

namespace {

// The server's tables: the SQLite store's, in PostgreSQL's types. Each step takes them from
// one version to the next, as in the SQLite file; docs/STORE.md describes them.
const char* const kServerMigrations[] = {
    R"sql(
CREATE TABLE adda_store (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE runs (
    uuid UUID PRIMARY KEY,
    started_unix_ms BIGINT NOT NULL,
    ended_unix_ms BIGINT,
    station TEXT NOT NULL,
    host TEXT NOT NULL,
    operator TEXT,
    program TEXT NOT NULL,
    version TEXT NOT NULL,
    simulated BOOLEAN NOT NULL,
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
    readings BIGINT,
    limit_set_id TEXT,
    limit_set_version TEXT,
    limit_set_hash TEXT
);
CREATE INDEX runs_of_unit ON runs (serial, part, started_unix_ms);
CREATE TABLE figures (
    run_uuid UUID NOT NULL REFERENCES runs (uuid) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    value DOUBLE PRECISION,
    low DOUBLE PRECISION,
    high DOUBLE PRECISION,
    marginal_low DOUBLE PRECISION,
    marginal_high DOUBLE PRECISION,
    unit TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN ('pass', 'fail', 'marginal', 'skipped')),
    PRIMARY KEY (run_uuid, position)
);
CREATE TABLE readings (
    run_uuid UUID NOT NULL REFERENCES runs (uuid) ON DELETE CASCADE,
    first BIGINT NOT NULL,
    data BYTEA NOT NULL,
    PRIMARY KEY (run_uuid, first)
);
INSERT INTO adda_store (key, value) VALUES ('schema_version', '1');
)sql",
    // Version 2: the batch a run was one card of.
    R"sql(
ALTER TABLE runs ADD COLUMN batch_id UUID;
CREATE INDEX runs_of_batch ON runs (batch_id);
)sql",
};
static_assert(std::size(kServerMigrations) == kStoreSchemaVersion);

// How many waiting runs go to the server in one transaction.
constexpr int kForwardBatch = 200;

// libpq's message, which may run over several lines, as one.
std::string one_line(const char* message) {
    std::string line;
    bool space = false;
    for (const char* c = message; c != nullptr && *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r' || *c == '\t') {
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

class Server {
  public:
    Server(std::string target, std::string shown)
        : target_(std::move(target)), shown_(std::move(shown)) {}
    ~Server() { PQfinish(conn_); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Connected, with the tables made or up to date; false with "the server TARGET: WHY".
    bool connect(std::string& error) {
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
            return true;
        }
        PQfinish(conn_);
        prepared_.clear();
        // The target's own options come after the defaults and override them; the timeout's
        // default is this program's only where neither the target nor PGCONNECT_TIMEOUT sets
        // one, so that a station without its server does not wait for it long.
        std::vector<const char*> keywords = {"fallback_application_name"};
        std::vector<const char*> values = {"adda_test"};
        if (std::getenv("PGCONNECT_TIMEOUT") == nullptr) {
            keywords.push_back("connect_timeout");
            values.push_back(kDefaultConnectTimeout);
        }
        keywords.push_back("dbname");
        values.push_back(target_.c_str());
        keywords.push_back(nullptr);
        values.push_back(nullptr);
        conn_ = PQconnectdbParams(keywords.data(), values.data(), 1);
        if (PQstatus(conn_) != CONNECTION_OK) {
            error = line(PQerrorMessage(conn_));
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

    std::string line(const char* why) const {
        return "the server " + shown_ + ": " + one_line(why);
    }
    std::string failure() const { return line(PQerrorMessage(conn_)); }

    Result exec(const char* sql) const { return Result(PQexec(conn_, sql)); }
    Result exec(const char* sql, const Parameters& parameters) const {
        const std::vector<const char*> pointers = parameters.pointers();
        return Result(PQexecParams(conn_, sql, parameters.size(), nullptr, pointers.data(), nullptr,
                                   nullptr, 0));
    }

    // Within a transaction: the run, unless the server holds it finished already (a finished
    // run is never taken back to running), and then its figures.
    bool put_run(const StoredRun& run, std::string& error) {
        Parameters p;
        p.text(run.uuid);
        p.integer(run.started_unix_ms);
        p.integer(run.ended_unix_ms);
        p.text(run.station);
        p.text(run.host);
        p.text_or_null(run.operator_name);
        p.text(run.program);
        p.text(run.version);
        p.text(run.simulated ? "true" : "false");
        p.text_or_null(run.slot);
        p.integer(run.io_base ? std::optional<std::int64_t>(*run.io_base) : std::nullopt);
        p.integer(run.irq ? std::optional<std::int64_t>(*run.irq) : std::nullopt);
        p.text_or_null(run.serial);
        p.text_or_null(run.part);
        p.text_or_null(run.lot);
        p.integer(run.attempt);
        p.text(run.verdict);
        p.text_or_null(run.error);
        p.text(run.command);
        p.integer(run.readings
                      ? std::optional<std::int64_t>(static_cast<std::int64_t>(*run.readings))
                      : std::nullopt);
        p.text_or_null(run.limit_set_id);
        p.text_or_null(run.limit_set_version);
        p.text_or_null(run.limit_set_hash);
        p.text_or_null(run.batch_id);
        // One statement, one round trip: the run, and its figures only when the run was
        // taken (its figures are always the same positions, so each is inserted or replaced).
        std::string sql =
            "WITH up AS (INSERT INTO runs (uuid, started_unix_ms, ended_unix_ms, station, host, "
            "operator, program, version, simulated, slot, io_base, irq, serial, part, lot, "
            "attempt, verdict, error, command, readings, limit_set_id, limit_set_version, "
            "limit_set_hash, batch_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
            "$13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24) ON CONFLICT (uuid) DO "
            "UPDATE SET ended_unix_ms = EXCLUDED.ended_unix_ms, slot = EXCLUDED.slot, io_base = "
            "EXCLUDED.io_base, irq = EXCLUDED.irq, verdict = EXCLUDED.verdict, error = "
            "EXCLUDED.error, readings = EXCLUDED.readings WHERE runs.verdict = 'running' "
            "RETURNING uuid) ";
        if (run.figures.empty()) {
            sql += "SELECT uuid FROM up";
        } else {
            sql +=
                "INSERT INTO figures (run_uuid, position, name, value, low, high, marginal_low, "
                "marginal_high, unit, outcome) SELECT up.uuid, v.* FROM up, (VALUES ";
            for (std::size_t i = 0; i < run.figures.size(); ++i) {
                const StoredFigure& figure = run.figures[i];
                const int n = p.size();
                p.integer(static_cast<std::int64_t>(i));
                p.text(figure.name);
                p.real(figure.value);
                p.real(figure.low);
                p.real(figure.high);
                p.real(figure.marginal_low);
                p.real(figure.marginal_high);
                p.text(figure.unit);
                p.text(figure.outcome);
                const auto at = [n](int k) { return "$" + std::to_string(n + k); };
                sql += (i == 0 ? "(" : ", (") + at(1) + "::integer, " + at(2) + "::text, " + at(3) +
                       "::float8, " + at(4) + "::float8, " + at(5) + "::float8, " + at(6) +
                       "::float8, " + at(7) + "::float8, " + at(8) + "::text, " + at(9) + "::text)";
            }
            sql +=
                ") AS v ON CONFLICT (run_uuid, position) DO UPDATE SET name = EXCLUDED.name, "
                "value = EXCLUDED.value, low = EXCLUDED.low, high = EXCLUDED.high, marginal_low "
                "= EXCLUDED.marginal_low, marginal_high = EXCLUDED.marginal_high, unit = "
                "EXCLUDED.unit, outcome = EXCLUDED.outcome RETURNING run_uuid";
        }
        // Prepared once a connection for each number of figures: the server plans it once.
        const std::string name = "put_run_" + std::to_string(run.figures.size());
        if (prepared_.insert(name).second) {
            if (const Result prepare =
                    Result(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr));
                !prepare.ok()) {
                prepared_.erase(name);
                error = failure();
                return false;
            }
        }
        const std::vector<const char*> values = p.pointers();
        const Result put = Result(
            PQexecPrepared(conn_, name.c_str(), p.size(), values.data(), nullptr, nullptr, 0));
        if (!put.ok()) {
            error = failure();
            return false;
        }
        // Taken (a row came back): its readings, when it has them.
        return put.rows() == 0 || put_readings(run, error);
    }
    // The run's readings, replaced, as bytea in hexadecimal.
    bool put_readings(const StoredRun& run, std::string& error) const {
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
            p.integer(static_cast<std::int64_t>(at / kReadingBytes));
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

    // The run in the row of found whose first 23 columns are the history's.
    static StoredRun run_of_row(const Result& found, int row) {
        StoredRun run;
        run.uuid = found.text(row, 0);
        run.started_unix_ms = found.integer(row, 1).value_or(0);
        run.ended_unix_ms = found.integer(row, 2);
        run.station = found.text(row, 3);
        run.host = found.text(row, 4);
        run.operator_name = found.text(row, 5);
        run.program = found.text(row, 6);
        run.version = found.text(row, 7);
        run.simulated = found.text(row, 8) == "t";
        run.slot = found.text(row, 9);
        if (const auto io_base = found.integer(row, 10)) {
            run.io_base = static_cast<int>(*io_base);
        }
        if (const auto irq = found.integer(row, 11)) {
            run.irq = static_cast<int>(*irq);
        }
        run.serial = found.text(row, 12);
        run.part = found.text(row, 13);
        run.lot = found.text(row, 14);
        run.attempt = static_cast<int>(found.integer(row, 15).value_or(0));
        run.verdict = found.text(row, 16);
        run.error = found.text(row, 17);
        run.command = found.text(row, 18);
        if (const auto readings = found.integer(row, 19)) {
            run.readings = static_cast<std::uint64_t>(*readings);
        }
        run.limit_set_id = found.text(row, 20);
        run.limit_set_version = found.text(row, 21);
        run.limit_set_hash = found.text(row, 22);
        run.batch_id = found.text(row, 23);
        return run;
    }

    // The runs of selection on the server, in the order they started, with the figures named:
    // what the line's figures need of each, as SQLite's read_selection reads it.
    bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                     std::string& error) const {
        Parameters p;
        p.integer(selection.since_unix_ms);
        p.integer(selection.until_unix_ms);
        p.text_or_null(selection.station);
        p.text_or_null(selection.part);
        p.text_or_null(selection.lot);
        p.text_or_null(selection.limit_set_version);
        std::string names = "{";
        for (const std::string& name : selection.figure_names) {
            names += (names.size() > 1 ? ",\"" : "\"") + name + "\"";
        }
        p.text(names + "}");
        constexpr const char* kSelected =
            "($1::bigint IS NULL OR r.started_unix_ms >= $1) AND ($2::bigint IS NULL OR "
            "r.started_unix_ms < $2) AND ($3::text IS NULL OR r.station = $3) AND ($4::text IS "
            "NULL OR r.part = $4) AND ($5::text IS NULL OR r.lot = $5) AND ($6::text IS NULL OR "
            "r.limit_set_version = $6) AND $7::text[] IS NOT NULL";
        const Result found =
            exec((std::string("SELECT r.uuid, r.started_unix_ms, r.station, r.operator, r.serial, "
                              "r.part, r.lot, r.attempt, r.verdict, r.limit_set_id, "
                              "r.limit_set_version, r.limit_set_hash FROM runs r WHERE ") +
                  kSelected + " ORDER BY r.started_unix_ms, r.uuid")
                     .c_str(),
                 p);
        // The figures named, in one scan of their table: those of runs not selected are left
        // out here, which costs the server less than joining them to the runs.
        Parameters names_only;
        names_only.text(names + "}");
        const Result figures = exec(
            "SELECT run_uuid, name, value, low, high FROM figures WHERE name = ANY($1::text[])",
            names_only);
        if (!found.ok() || !figures.ok()) {
            error = failure();
            return false;
        }
        runs.reserve(runs.size() + static_cast<std::size_t>(found.rows()));
        std::unordered_map<std::string_view, std::size_t> at;
        at.reserve(static_cast<std::size_t>(found.rows()));
        const std::size_t first = runs.size();
        for (int row = 0; row < found.rows(); ++row) {
            StoredRun& run = runs.emplace_back();
            run.uuid = found.text(row, 0);
            run.started_unix_ms = found.integer(row, 1).value_or(0);
            run.station = found.text(row, 2);
            run.operator_name = found.text(row, 3);
            run.serial = found.text(row, 4);
            run.part = found.text(row, 5);
            run.lot = found.text(row, 6);
            run.attempt = static_cast<int>(found.integer(row, 7).value_or(0));
            run.verdict = found.text(row, 8);
            run.limit_set_id = found.text(row, 9);
            run.limit_set_version = found.text(row, 10);
            run.limit_set_hash = found.text(row, 11);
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
        }
        return true;
    }

    // The unit's runs on the server, oldest first, with their figures.
    bool history(const std::string& serial, const std::string& part, std::vector<StoredRun>& runs,
                 std::string& error) const {
        Parameters p;
        p.text(serial);
        p.text_or_null(part);
        const Result found = exec(
            "SELECT uuid, started_unix_ms, ended_unix_ms, station, host, operator, program, "
            "version, simulated, slot, io_base, irq, serial, part, lot, attempt, verdict, "
            "error, command, readings, limit_set_id, limit_set_version, limit_set_hash, batch_id "
            "FROM runs WHERE serial = $1 AND ($2::text IS NULL OR "
            "part = $2) ORDER BY started_unix_ms, uuid",
            p);
        const Result figures = exec(
            "SELECT f.run_uuid, f.name, f.value, f.low, f.high, f.marginal_low, "
            "f.marginal_high, f.unit, f.outcome FROM figures f JOIN runs r ON r.uuid = "
            "f.run_uuid WHERE r.serial = $1 AND ($2::text IS NULL OR r.part = $2) ORDER BY "
            "f.run_uuid, f.position",
            p);
        if (!found.ok() || !figures.ok()) {
            error = failure();
            return false;
        }
        std::map<std::string, std::vector<StoredFigure>> by_run;
        for (int row = 0; row < figures.rows(); ++row) {
            by_run[figures.text(row, 0)].push_back({figures.text(row, 1), figures.real(row, 2),
                                                    figures.real(row, 3), figures.real(row, 4),
                                                    figures.real(row, 5), figures.real(row, 6),
                                                    figures.text(row, 7), figures.text(row, 8)});
        }
        for (int row = 0; row < found.rows(); ++row) {
            StoredRun run = run_of_row(found, row);
            run.figures = std::move(by_run[run.uuid]);
            runs.push_back(std::move(run));
        }
        return true;
    }

    // The unit's runs the server holds, for the attempt number.
    std::optional<int> earlier_runs(const StoredRun& run) const {
        if (run.serial.empty()) {
            return 0;
        }
        Parameters p;
        p.text(run.serial);
        p.text_or_null(run.part);
        const Result counted =
            exec("SELECT count(*) FROM runs WHERE serial = $1 AND part IS NOT DISTINCT FROM $2", p);
        if (!counted.ok() || counted.rows() != 1) {
            return std::nullopt;
        }
        return static_cast<int>(counted.integer(0, 0).value_or(0));
    }

  private:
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
            version = std::atoi(read.text(0, 0).c_str());
        } else if (tables.text(0, 1) == "t") {
            exec("ROLLBACK");
            error = "the server " + shown_ +
                    " holds a table runs of something else: it is no "
                    "results store";
            return false;
        }
        if (version > kStoreSchemaVersion) {
            exec("ROLLBACK");
            error = "the server " + shown_ + " is of schema version " + std::to_string(version) +
                    ", newer than this program's " + std::to_string(kStoreSchemaVersion) +
                    ": use a newer adda_test";
            return false;
        }
        for (int step = version; step < kStoreSchemaVersion; ++step) {
            if (!exec(kServerMigrations[step]).ok()) {
                return failed();
            }
        }
        if (version != kStoreSchemaVersion) {
            Parameters p;
            p.integer(kStoreSchemaVersion);
            if (!exec("UPDATE adda_store SET value = $1 WHERE key = 'schema_version'", p).ok()) {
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
};

class PostgresStore final : public RunStore {
  public:
    PostgresStore(const std::string& target, SqliteDatabase outbox)
        : shown_(adda::shown_target(target)), server_(target, shown_), outbox_(std::move(outbox)) {}

    bool start_run(StoredRun& run, std::string& error) override {
        // What waits goes first; then the attempt counts the server's runs of the unit too.
        std::string why;
        int forwarded = 0;
        std::optional<int> elsewhere;
        if (forward_waiting(forwarded, why)) {
            elsewhere = server_.earlier_runs(run);
        }
        const AttemptCount count{true, elsewhere.value_or(0)};
        if (!outbox_.transaction(error, [&](std::string& failure) {
                return insert_started_run(outbox_, run, failure, count) &&
                       mark_waiting(outbox_, run.uuid, failure);
            })) {
            return false;
        }
        // The started run on the server, as a file's store has it; else it waits.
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
            // A server that cannot be reached is the run's notice; a station that cannot
            // reach any, without libpq, fails the run's keeping (status 4) until it is
            // installed.
            if (!libpq_missing().empty()) {
                error = notice_;
                notice_.clear();
                return false;
            }
        }
        return true;
    }

    bool history(const std::string& serial, const std::string& part, std::vector<StoredRun>& runs,
                 std::string& error) override {
        int forwarded = 0;
        if (!forward_waiting(forwarded, error)) {
            return false;
        }
        return server_.history(serial, part, runs, error);
    }

    bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                     std::string& error) override {
        int forwarded = 0;
        if (!forward_waiting(forwarded, error)) {
            return false;
        }
        return server_.select_runs(selection, runs, error);
    }

    std::string notice() const override { return notice_; }

    bool forward(std::string& report, std::string& error) override {
        int forwarded = 0;
        std::string why;
        const bool all = forward_waiting(forwarded, why);
        std::vector<std::pair<std::string, int>> reasons;
        if (!waiting_reasons(outbox_, reasons, error)) {
            return false;
        }
        int left = 0;
        for (const auto& reason : reasons) {
            left += reason.second;
        }
        report = runs_text(forwarded) + " forwarded to " + shown_;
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
        std::vector<std::pair<std::string, int>> reasons;
        if (!waiting_reasons(outbox_, reasons, error)) {
            return false;
        }
        int left = 0;
        for (const auto& reason : reasons) {
            left += reason.second;
        }
        report = runs_text(left) + (left == 1 ? " waits" : " wait") + " in the outbox " +
                 outbox_.path() + " to be forwarded to " + shown_ + "\n";
        for (const auto& [why, count] : reasons) {
            report += "  " + runs_text(count) + ": " + why + "\n";
        }
        report.pop_back();
        return true;
    }

  protected:
    std::string shown_target() const override { return shown_; }

  private:
    static std::string runs_text(int count) {
        return std::to_string(count) + (count == 1 ? " run" : " runs");
    }

    // Every run that waits, in batches of one transaction each on the server: a batch cut
    // off leaves none of its runs there, and waits for the next try. False with the reason,
    // which the runs that still wait keep.
    bool forward_waiting(int& forwarded, std::string& why) {
        std::string local_error;
        if (!server_.connect(why)) {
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
            bool put = server_.exec("BEGIN").ok();
            for (const StoredRun& run : runs) {
                put = put && server_.put_run(run, why);
            }
            if (!put || !server_.exec("COMMIT").ok()) {
                if (why.empty()) {
                    why = server_.failure();
                }
                server_.exec("ROLLBACK");
                note_reason(outbox_, why, local_error);
                return false;
            }
            if (!outbox_.transaction(why, [&](std::string& failure) {
                    for (const StoredRun& run : runs) {
                        if (!forwarded_run(run, failure)) {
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

    bool forwarded_run(const StoredRun& run, std::string& error) {
        return note_forwarded(outbox_, run, error);
    }

    std::string shown_;
    Server server_;
    SqliteDatabase outbox_;
    std::string notice_;
};

}  // namespace

std::unique_ptr<RunStore> open_postgres_store(const std::string& target, const std::string& outbox,
                                              std::string& error) {
    if (outbox.empty()) {
        error = "the store " + shown_target(target) + ": needs an outbox on this station";
        return nullptr;
    }
    std::optional<SqliteDatabase> db = SqliteDatabase::open(outbox, error);
    if (!db || !bring_up_to_date(*db, error)) {
        return nullptr;
    }
    return std::make_unique<PostgresStore>(target, std::move(*db));
}

}  // namespace adda
