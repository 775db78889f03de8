// SPDX-License-Identifier: GPL-2.0-or-later
// A line's yield and capability (--stats): the runs the store selected, grouped as asked, their
// units' first-pass and final yields, and for each measurement the runs' means against the
// limits in force, one limit version at a time. Pure: over the rows it is handed, with no store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace adda {

// A figure of a run as the line reads it: its name, value and the limits that checked it.
struct LineFigure {
    std::string name;  // "humidity.mean", "humidity.min", "noise", ...
    std::optional<double> value;
    std::optional<double> low;
    std::optional<double> high;
    std::string outcome = {};  // as the run judged it: "pass", "fail", "marginal", "skipped"
};

// A run as the line reads it from the store: what tells its unit, group and limits apart, its
// verdict and the figures stats_figure_names() names.
struct LineRun {
    std::string uuid;
    std::int64_t started_unix_ms = 0;
    std::optional<std::int64_t> ended_unix_ms;
    std::string station;
    std::string operator_name;
    std::string serial;
    std::string part;
    std::string lot;
    int attempt = 0;      // 1 + the runs of the same serial and part the store held before
    std::string verdict;  // "running", "pass", "fail", "incomplete" or "error"
    // The verdict of the unit's first attempt ever (its attempt 1, wherever it falls), as the
    // store found it; empty: the store gave none, and the unit's attempt 1 among the runs
    // handed over stands for it.
    std::string first_verdict;
    std::string error;  // the run's error, for a run that ended in one
    std::string limit_set_id;
    std::string limit_set_version;
    std::string limit_set_hash;
    std::vector<LineFigure> figures;
};

// Below this many runs there is no Cpk or Ppk: "too few runs".
inline constexpr std::size_t kMinCapabilityRuns = 30;
// A Cpk below this is flagged.
inline constexpr double kCapableCpk = 1.33;
// The control-chart constants for moving ranges of two. d2: the average moving range over it
// estimates sigma. D4: the moving range's upper control limit is it times the average moving
// range (its lower one, D3, is 0).
inline constexpr double kD2 = 1.128;
inline constexpr double kD4 = 3.267;
// A figure beyond this size (or not finite: an infinity, not a number) is no figure of this
// card: it is left out of the figures, and counted, so that no sum or square of a store's
// figures overflows into a Cpk of inf.
inline constexpr double kLargestFigure = 1e100;

struct StatsOptions {
    bool wanted = false;
    std::optional<std::int64_t> since_unix_ms;  // --since DAY: from its start
    std::optional<std::int64_t> until_unix_ms;  // --until DAY: to its end
    std::string limits_version;
    std::string by;  // "", "day", "station", "lot", "limits", "operator"
    // --include-errors: the runs that errored or whose sensor check failed are taken into
    // capability (left out by default: they tell nothing of the process).
    bool include_errors = false;
    // --try-limits FILE: a candidate limit set judged on the selected runs' figures.
    std::string try_limits_path;
};

// "YYYY-MM-DD" as the milliseconds of its start (UTC); false with error naming option.
bool parse_stats_day(const char* option, std::string_view text, std::int64_t& unix_ms,
                     std::string& error);
// --since's DAY: a day as parse_stats_day() reads it, from its start; or a number of days
// "Nd" (1 to kMostSinceDays), the runs started in the last N times 24 hours before now_ms.
inline constexpr std::uint64_t kMostSinceDays = 36525;
bool parse_stats_since(std::string_view text, std::int64_t now_ms, std::int64_t& unix_ms,
                       std::string& error);
bool parse_stats_by(std::string_view text, std::string& by, std::string& error);

// The run a chart's point is of, as its hover says: the unit, when and where it was tested.
struct PointRun {
    std::string serial;
    std::int64_t started_unix_ms = 0;
    std::string station;
};

// One measurement's figures over the runs of one limit version.
struct MeasurementStats {
    std::string name;  // "humidity", "voltage", "noise"
    std::string unit;
    std::optional<double> low;  // the limits in force
    std::optional<double> high;
    std::vector<double> points;        // each completed run's mean, in the order the runs started
    std::vector<PointRun> point_runs;  // the run of each point (none where not kept)
    std::size_t n = 0;
    std::optional<double> mean, sd, min, max, cpk, ppk;
    std::optional<double> sigma_within;  // the average moving range / kD2
    // The runs' figures left out: not finite, or beyond kLargestFigure.
    std::size_t not_finite = 0;
};

// The runs of one limit set: its id, version and the SHA-256 of its file. Two files of the same
// id and version but other bytes are two sets, never pooled. Runs checked without a limit set
// (the limits given on the command line) are split the same way by the limits each measurement
// was checked against: runs held to other limits are never pooled either.
struct LimitVersionStats {
    std::string id;       // empty: limits not from a limit set
    std::string version;  // empty: the same
    std::string sha256;   // empty: the same, or a store that holds no hash
    // Another set of the group has the same id and version: the headings show the short hash.
    bool shares_version = false;
    std::vector<MeasurementStats> measurements;
};

// How many hexadecimal digits of a set's SHA-256 tell it from another of the same version.
inline constexpr std::size_t kShortHashDigits = 12;

// "ID version VERSION", with " (sha256 HHHHHHHHHHHH)" when another set shares both.
std::string limit_set_name(const LimitVersionStats& v);

// The heading of a set of runs checked without a limit set: "no limit set", then for each
// measurement that had a limit its name and "LOW..HIGH" (a side not given left empty), as in
// "no limit set, humidity 30..60, noise ..20".
std::string no_limit_set_name(const LimitVersionStats& v);

// A failing check of the Pareto of failures: the runs that failed it and their units. A run
// that failed several checks is counted under each.
struct FailureCount {
    std::string check;  // "humidity low", "noise", "sensor", "error: KIND", "incomplete", ...
    std::size_t runs = 0;
    std::size_t units = 0;
};

// The first-pass yield of one day (UTC): of the units first tested on it (their attempt 1
// selected and started that day), the share whose first attempt passed; and, for the page's
// trend, each measurement's Cpk over the day's runs of the latest limit set they were held to.
struct DayYield {
    std::string day;        // YYYY-MM-DD, UTC
    std::size_t runs = 0;   // the runs that started that day and completed
    std::size_t units = 0;  // the units first tested that day
    std::optional<double> first_pass_yield;
    std::vector<std::pair<std::string, std::optional<double>>> cpk;  // measurement, Cpk
};

struct GroupStats {
    std::string key;  // the group's value (empty without --by)
    std::size_t runs = 0;
    std::size_t units = 0;
    std::size_t retests = 0;
    std::size_t running = 0;  // runs still "running" (never completed): left out of the rest
    // Runs that ended in an error, and runs whose sensor check failed (a card that did not
    // answer): counted in the yields as the fails they are, and left out of capability unless
    // errors_included.
    std::size_t errored = 0;
    std::size_t sensor_failed = 0;
    bool errors_included = false;
    std::int64_t latest_unix_ms = 0;  // when its latest run started (0: none completed)
    std::optional<double> first_pass_yield;
    std::optional<double> final_yield;
    // The runs in the yields (numbered, completed) over their units: 1 where none was retested.
    std::optional<double> retest_rate;
    std::size_t marginal = 0;  // passes with a figure in its marginal band
    // The mean time from a completed run's start to its end, in seconds.
    std::optional<double> mean_test_s;
    // The failing checks, most failed runs first (then most units, then by name).
    std::vector<FailureCount> pareto;
    // The yield of each day a unit of the group was first tested on, oldest first.
    std::vector<DayYield> days;
    std::vector<LimitVersionStats> versions;
};

// The figures each run is read with.
std::vector<std::string> stats_figure_names();

// The groups of runs (oldest first, as the store gives them), by the key by names; the runs
// that errored or whose sensor check failed are in capability only with include_errors.
std::vector<GroupStats> line_stats(const std::vector<LineRun>& runs, const std::string& by,
                                   bool include_errors = false);

// A measurement's n, mean, sd, min, max, sigma within, Cpk and Ppk worked out from its points
// against its low and high, as line_stats() works them out.
void measurement_capability(MeasurementStats& m);

// The yield of each day over runs (DayYield), with each day's Cpk, oldest first.
std::vector<DayYield> yield_by_day(const std::vector<LineRun>& runs);

// The failing checks a completed run that did not pass failed, as the Pareto counts them: an
// error by its kind, "incomplete", "sensor" (the sensor check, whatever else it took down),
// else each check whose figures failed, a range's low or high side apart ("humidity low"), or
// "no readings" for a run that read none.
std::vector<std::string> failed_checks(const LineRun& run);

// Each failing check's cumulative share of the failures counted (the runs of it and of
// those before it over all the Pareto's), in the Pareto's order.
std::vector<double> pareto_cumulative(const std::vector<FailureCount>& pareto);

std::string stats_text(const std::vector<GroupStats>& groups, const std::string& by);
std::string stats_json(const std::vector<GroupStats>& groups, const std::string& by);

}  // namespace adda
