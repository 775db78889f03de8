// SPDX-License-Identifier: GPL-2.0-or-later
// The store's views: the line's figures as any SQL tool reads them, the same on every backend.
// They follow the line's definitions: a unit is a serial of a part (a run with no serial a unit
// of its own); a run still running, or not numbered yet (attempt 0, waiting in an outbox), is in
// no yield; a pass is the verdict "pass"; a unit's first pass is its attempt 1 (the earliest if
// two say so) passed, wherever it falls; its final verdict that of its last run.
#include <string>
#include <vector>

#include "store/store_schema.h"

namespace adda {

namespace {

// A run's day, UTC, as "YYYY-MM-DD", from a column of milliseconds.
std::string day_of(const SqlDialect& dialect, const std::string& unix_ms) {
    return std::string(dialect.day[0]) + unix_ms + dialect.day[1];
}

// A ratio as a double, whatever the backend divides integers into.
std::string ratio(const std::string& part, const std::string& whole) {
    return "CAST(" + part + " AS DOUBLE PRECISION) / CAST(" + whole + " AS DOUBLE PRECISION)";
}

// A run's unit as one text: the serial's length, the serial and the part; a run without a serial
// its own uuid.
const char* const kUnit =
    "CASE WHEN serial IS NULL THEN 'run ' || CAST(uuid AS TEXT) ELSE length(serial) || ' ' || "
    "serial || ' ' || coalesce(part, '') END";

// The runs in the yields, with their unit and what orders runs that started in the same
// millisecond.
std::string kept_runs(const SqlDialect& dialect) {
    return std::string("kept AS (SELECT uuid, started_unix_ms, station, serial, part, attempt, ") +
           "verdict, error, " + dialect.tie + " AS tie, " + kUnit +
           " AS unit FROM runs WHERE verdict <> 'running' AND attempt > 0)";
}

// Each unit's attempt 1 among the runs kept (the earliest if two say so); n = 1 is it.
const char* const kFirsts =
    "firsts AS (SELECT unit, uuid, started_unix_ms, station, verdict, row_number() OVER "
    "(PARTITION BY unit ORDER BY started_unix_ms, tie) AS n FROM kept WHERE attempt = 1)";

// Each unit's attempt 1 of any verdict (a first attempt still running is no pass), n = 1 the
// earliest: what its first pass is read from, wherever it falls.
std::string first_attempts(const SqlDialect& dialect) {
    return std::string(
               "first_any AS (SELECT unit, verdict, row_number() OVER (PARTITION BY unit ") +
           "ORDER BY started_unix_ms, tie) AS n FROM (SELECT " + dialect.tie +
           " AS tie, started_unix_ms, verdict, " + kUnit +
           " AS unit FROM runs WHERE attempt = 1) AS a)";
}

std::string unit_attempts(const SqlDialect& dialect) {
    return "WITH " + kept_runs(dialect) + ", " + kFirsts + ", " + first_attempts(dialect) +
           ", lasts AS (SELECT unit, uuid, serial, part, started_unix_ms, station, verdict, "
           "row_number() OVER (PARTITION BY unit ORDER BY started_unix_ms DESC, tie DESC) AS n, "
           "count(*) OVER (PARTITION BY unit) AS runs FROM kept) "
           "SELECT l.serial, l.part, f.uuid, f.started_unix_ms, " +
           day_of(dialect, "f.started_unix_ms") +
           ", f.station, a.verdict, CASE WHEN a.verdict = 'pass' THEN 1 ELSE 0 END, l.uuid, "
           "l.started_unix_ms, l.station, "
           "l.verdict, CASE WHEN l.verdict = 'pass' THEN 1 ELSE 0 END, l.runs "
           "FROM lasts l LEFT JOIN firsts f ON f.unit = l.unit AND f.n = 1 "
           "LEFT JOIN first_any a ON a.unit = l.unit AND a.n = 1 WHERE l.n = 1";
}

// The units first tested each day: those whose attempt 1 in the yields started that day; and the
// runs that started that day and ended (a run still waiting in an outbox too).
std::string yield_by_day(const SqlDialect& dialect) {
    // Each day's units counted first, then joined to the day's runs: a few rows a side.
    return "WITH days AS (SELECT " + day_of(dialect, "started_unix_ms") +
           " AS day, count(*) AS runs FROM runs WHERE verdict <> 'running' GROUP BY 1), firsts "
           "AS (SELECT first_day AS day, count(*) AS units, sum(first_pass) AS passed FROM "
           "unit_attempts WHERE first_run IS NOT NULL GROUP BY first_day) SELECT f.day, d.runs, "
           "f.units, f.passed, " +
           ratio("f.passed", "f.units") + " FROM firsts f JOIN days d ON d.day = f.day";
}

std::string yield_by_station(const SqlDialect& dialect) {
    return "WITH " + kept_runs(dialect) + ", " + first_attempts(dialect) +
           ", at_station AS (SELECT station, unit, verdict, row_number() OVER (PARTITION BY "
           "station, unit ORDER BY started_unix_ms DESC, tie DESC) AS n FROM kept), "
           "ended AS (SELECT station, count(*) AS runs FROM runs WHERE verdict <> 'running' "
           "GROUP BY station) "
           "SELECT s.station, e.runs, count(*), sum(CASE WHEN a.verdict = 'pass' THEN 1 "
           "ELSE 0 END), " +
           ratio("sum(CASE WHEN a.verdict = 'pass' THEN 1 ELSE 0 END)", "count(*)") +
           ", sum(CASE WHEN s.verdict = 'pass' THEN 1 ELSE 0 END), " +
           ratio("sum(CASE WHEN s.verdict = 'pass' THEN 1 ELSE 0 END)", "count(*)") +
           " FROM at_station s JOIN ended e ON e.station = s.station LEFT JOIN first_any a ON "
           "a.unit = s.unit AND a.n = 1 WHERE s.n = 1 GROUP BY s.station, e.runs";
}

// Whether the run k names read a humidity no sensor gives (the sensor's range, 0 to 100 %RH,
// which every run is checked against).
const char* const kSensorFailed =
    "EXISTS (SELECT 1 FROM figures s WHERE s.run_uuid = k.uuid AND s.name IN ('humidity.min', "
    "'humidity.max') AND (s.value < 0 OR s.value > 100))";

// The checks a failed run's figures fail: a range's low side by its lowest figure below the
// limit, its high side by its highest above it (a humidity wholly below its range fails its low
// side alone), a span by its figure above its limit.
const char* const kFailingFigures =
    "(VALUES ('humidity.min', 'humidity low', 'low'), ('humidity.max', 'humidity high', "
    "'high'), ('voltage.min', 'voltage low', 'low'), ('voltage.max', 'voltage high', 'high'), "
    "('noise', 'noise', 'high'))";
const char* const kFigureFailed =
    "f.outcome = 'fail' AND ((c.side = 'low' AND f.value < f.low) OR (c.side = 'high' AND "
    "f.value > f.high))";

// An error's kind: its line without the program's name before it ("adda_test: "), up to its
// next ": ", at most 60 characters; "(no message)" for none.
std::string error_kind(const SqlDialect& dialect) {
    const std::string find = dialect.find;
    const std::string named = find + "(error, ': ')";
    const std::string rest = "CASE WHEN " + named + " > 0 AND " + find + "(substr(error, 1, " +
                             named + " - 1), ' ') = 0 THEN substr(error, " + named +
                             " + 2) ELSE error END";
    const std::string kind = "CASE WHEN " + find + "(" + rest + ", ': ') > 0 THEN substr(" + rest +
                             ", 1, " + find + "(" + rest + ", ': ') - 1) ELSE " + rest + " END";
    return "coalesce(nullif(substr(" + kind + ", 1, 60), ''), '(no message)')";
}

std::string failed_checks(const SqlDialect& dialect) {
    const std::string columns = "k.uuid, k.started_unix_ms, " +
                                day_of(dialect, "k.started_unix_ms") +
                                ", k.station, k.serial, k.part, k.unit, ";
    const std::string failed = "k.verdict = 'fail' AND NOT " + std::string(kSensorFailed);
    return "WITH " + kept_runs(dialect) + ", checks (figure, failing_check, side) AS " +
           kFailingFigures + " SELECT " + columns + "'error: ' || " + error_kind(dialect) +
           " FROM kept k WHERE k.verdict = 'error' UNION ALL SELECT " + columns +
           "'incomplete' FROM kept k WHERE k.verdict = 'incomplete' UNION ALL SELECT " + columns +
           "'sensor' FROM kept k WHERE k.verdict = 'fail' AND " + kSensorFailed +
           " UNION ALL SELECT " + columns +
           "c.failing_check FROM kept k JOIN figures f ON f.run_uuid = k.uuid JOIN checks c ON "
           "c.figure = f.name WHERE " +
           failed + " AND " + kFigureFailed + " UNION ALL SELECT " + columns +
           "CASE WHEN EXISTS (SELECT 1 FROM figures v WHERE v.run_uuid = k.uuid AND v.value IS "
           "NOT NULL) THEN 'fail (no failed check kept)' ELSE 'no readings' END FROM kept k "
           "WHERE " +
           failed +
           " AND NOT EXISTS (SELECT 1 FROM figures f JOIN checks c ON c.figure = f.name WHERE "
           "f.run_uuid = k.uuid AND " +
           kFigureFailed + ")";
}

std::string failure_pareto() {
    const std::string order = "ORDER BY runs DESC, units DESC, failing_check";
    return "SELECT failing_check, runs, units, row_number() OVER (" + order + "), " +
           ratio("sum(runs) OVER (" + order + " ROWS UNBOUNDED PRECEDING)", "sum(runs) OVER ()") +
           " FROM (SELECT failing_check, count(*) AS runs, count(DISTINCT unit) AS units FROM "
           "failed_checks GROUP BY failing_check) AS c";
}

std::string measurement_points(const SqlDialect& dialect) {
    return std::string("WITH m (measurement, point, bound) AS (VALUES ('humidity', ") +
           "'humidity.mean', 'humidity.min'), ('voltage', 'voltage.mean', 'voltage.min'), "
           "('noise', 'noise', 'noise')) SELECT k.uuid, k.started_unix_ms, " +
           day_of(dialect, "k.started_unix_ms") +
           ", k.station, k.operator, k.serial, k.part, k.lot, k.attempt, k.verdict, "
           "k.limit_set_id, k.limit_set_version, k.limit_set_hash, m.measurement, p.value, "
           "b.low, b.high, p.unit, CASE WHEN " +
           kSensorFailed +
           " THEN 1 ELSE 0 END FROM runs k CROSS JOIN m JOIN figures p ON p.run_uuid = k.uuid "
           "AND p.name = m.point LEFT JOIN figures b ON b.run_uuid = k.uuid AND b.name = "
           "m.bound WHERE k.verdict IN ('pass', 'fail') AND p.value IS NOT NULL";
}

}  // namespace

const std::vector<ViewSpec>& store_views() {
    static const std::vector<ViewSpec> views = {
        {"unit_attempts",
         {"serial", "part", "first_run", "first_started_unix_ms", "first_day", "first_station",
          "first_verdict", "first_pass", "last_run", "last_started_unix_ms", "last_station",
          "last_verdict", "last_pass", "runs"},
         unit_attempts},
        {"yield_by_day",
         {"day", "runs", "units", "first_pass_units", "first_pass_yield"},
         yield_by_day},
        {"yield_by_station",
         {"station", "runs", "units", "first_pass_units", "first_pass_yield", "final_pass_units",
          "final_yield"},
         yield_by_station},
        {"failed_checks",
         {"run_uuid", "started_unix_ms", "day", "station", "serial", "part", "unit",
          "failing_check"},
         failed_checks},
        {"failure_pareto",
         {"failing_check", "runs", "units", "rank", "cumulative_share"},
         [](const SqlDialect&) { return failure_pareto(); }},
        {"measurement_points",
         {"run_uuid", "started_unix_ms", "day", "station", "operator", "serial", "part", "lot",
          "attempt", "verdict", "limit_set_id", "limit_set_version", "limit_set_hash",
          "measurement", "value", "low", "high", "unit", "sensor_failed"},
         measurement_points},
    };
    return views;
}

std::string view_definition(const SqlDialect& dialect, const ViewSpec& view) {
    std::string columns;
    for (const char* column : view.columns) {
        columns += (columns.empty() ? "" : ", ") + std::string(column);
    }
    return std::string("CREATE VIEW ") + view.name + " (" + columns + ") AS " +
           view.select(dialect);
}

}  // namespace adda
