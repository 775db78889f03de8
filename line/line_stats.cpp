// SPDX-License-Identifier: GPL-2.0-or-later
#include "line/line_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "formats/json_values.h"
#include "formats/number_text.h"
#include "formats/parse_number.h"
#include "formats/printable.h"
#include "formats/record_lines.h"
#include "formats/verdict_words.h"
#include "measurements/measurements.h"

namespace adda {

namespace {

constexpr std::int64_t kDayMs = 86400000;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_running(const LineRun& run) {
    return says_running(run.verdict);
}

bool completed(const LineRun& run) {
    return says(run.verdict, Verdict::Pass) || says(run.verdict, Verdict::Fail);
}

bool errored(const LineRun& run) {
    return says(run.verdict, Verdict::Error);
}

// The checks every run makes whatever its limits (the sensor's range): those before the
// checks a limit is given for.
CheckRows every_run_checks() {
    return {std::begin(kChecks), user_checks().begin()};
}

// Whether a check every run makes failed on the run's figures of its quantity (its lowest and
// highest): a sensor that gave what no sensor gives, a card that did not answer.
bool sensor_failed(const LineRun& run) {
    for (const CheckRow& check : every_run_checks()) {
        const CheckLimits limits = check_limits(check, RunLimits{});
        for (const Statistic statistic : {Statistic::Min, Statistic::Max}) {
            const LineFigure* figure =
                figure_named(run.figures, figure_name(check.quantity, statistic));
            if (figure != nullptr && figure->value) {
                const Placing placing = place(*figure->value, limits.limit, std::nullopt);
                if (placing == Placing::Below || placing == Placing::Above) {
                    return true;
                }
            }
        }
    }
    return false;
}

// A figure or limit as the line takes it: none when it is not finite or beyond
// kLargestFigure.
std::optional<double> usable(const std::optional<double>& value) {
    if (value && std::isfinite(*value) && std::fabs(*value) <= kLargestFigure) {
        return value;
    }
    return std::nullopt;
}

bool passed(const LineRun* run) {
    return run != nullptr && says(run->verdict, Verdict::Pass);
}

// A unit of the line: its serial and part; a run with no serial is a unit of its own.
std::string unit_name(const LineRun& run) {
    return run.serial.empty() ? "\n" + run.uuid : run.serial + "\n" + run.part;
}

// An error's kind as the Pareto counts it: its line without the program's name before it,
// up to the first ": " after that (what failed, not the details), at most kErrorKindLength.
constexpr std::size_t kErrorKindLength = 60;
std::string error_kind(std::string_view error) {
    if (const std::size_t named = error.find(": ");
        named != std::string_view::npos &&
        error.substr(0, named).find(' ') == std::string_view::npos) {
        error.remove_prefix(named + 2);
    }
    error = error.substr(0, error.find(": "));
    const std::string kind = printable(error.substr(0, kErrorKindLength));
    return kind.empty() ? "(no message)" : kind;
}

// Whether a pass had a figure in its marginal band.
bool marginal_pass(const LineRun& run) {
    if (!says(run.verdict, Verdict::Pass)) {
        return false;
    }
    return std::any_of(run.figures.begin(), run.figures.end(),
                       [](const LineFigure& f) { return f.outcome == "marginal"; });
}

// The checks the line's figures are of: those with a point, in the order of the checks.
std::vector<const CheckRow*> stats_checks() {
    std::vector<const CheckRow*> out;
    for (const CheckRow& check : user_checks()) {
        if (point_figure_name(check) != nullptr) {
            out.push_back(&check);
        }
    }
    return out;
}

// The limit and band a run's check was held to, as kept with its figures.
const LineFigure* limit_figure(const LineRun& run, const CheckRow& check) {
    return figure_named(run.figures, limit_figure_name(check));
}

std::string group_key(const LineRun& run, const std::string& by) {
    if (by == "day") {
        return utc_day(run.started_unix_ms);
    }
    if (by == "station") {
        return run.station;
    }
    if (by == "lot") {
        return run.lot;
    }
    if (by == "operator") {
        return run.operator_name;
    }
    if (by == "limits") {
        // The hash after a line break, which no id or version holds: it is shown only where
        // two sets share an id and version (shown_limits_key).
        return run.limit_set_id.empty() ? ""
                                        : run.limit_set_id + " version " + run.limit_set_version +
                                              "\n" + run.limit_set_hash;
    }
    return "";
}

std::string short_hash(const std::string& sha256) {
    return sha256.empty() ? "none" : sha256.substr(0, kShortHashDigits);
}

// A --by limits group's key as it is shown: the set's id and version, and its short hash when
// another group has the same two.
std::string shown_limits_key(const std::string& key,
                             const std::map<std::string, std::size_t>& names) {
    const std::size_t cut = key.find('\n');
    if (cut == std::string::npos) {
        return key;
    }
    const std::string name = key.substr(0, cut);
    return names.at(name) > 1 ? name + " (sha256 " + short_hash(key.substr(cut + 1)) + ")" : name;
}

// A measurement's limits as "LOW..HIGH", a side not given left empty; "" without either.
std::string limits_range(const std::optional<double>& low, const std::optional<double>& high) {
    if (!low && !high) {
        return "";
    }
    return (low ? exact(*low) : "") + ".." + (high ? exact(*high) : "");
}

// What tells one set of runs from another: the limit set's id, version and hash; without one,
// the limits each measurement was checked against, as stored on its figure.
std::string limits_key(const LineRun& run) {
    std::string key = run.limit_set_id + "\n" + run.limit_set_version + "\n" + run.limit_set_hash;
    if (run.limit_set_id.empty()) {
        for (const CheckRow* check : stats_checks()) {
            const LineFigure* limit = limit_figure(run, *check);
            key += "\n" + (limit ? limits_range(usable(limit->low), usable(limit->high)) : "");
        }
    }
    return key;
}

void compute(MeasurementStats& m) {
    const std::vector<double>& x = m.points;
    m.n = x.size();
    if (x.empty()) {
        return;
    }
    double sum = 0;
    for (const double v : x) {
        sum += v;
    }
    m.min = *std::min_element(x.begin(), x.end());
    m.max = *std::max_element(x.begin(), x.end());
    // Points all equal have no spread at all: their sum's rounding leaves none in the mean,
    // nor a sliver of a standard deviation that would make a Ppk of it.
    const bool spread = *m.max > *m.min;
    const double mean = spread ? sum / static_cast<double>(x.size()) : *m.min;
    m.mean = mean;
    if (x.size() < 2) {
        return;
    }
    double squares = 0;
    double ranges = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        squares += (x[i] - mean) * (x[i] - mean);
        if (i > 0) {
            ranges += std::fabs(x[i] - x[i - 1]);
        }
    }
    const double sd = spread ? std::sqrt(squares / static_cast<double>(x.size() - 1)) : 0.0;
    m.sd = sd;
    const double sigma = ranges / static_cast<double>(x.size() - 1) / kD2;
    m.sigma_within = sigma;
    if (x.size() < kMinCapabilityRuns || (!m.low && !m.high)) {
        return;
    }
    // The nearer limit in spreads of three sigma; a one-sided limit has its one side.
    const auto index = [&](double s) -> std::optional<double> {
        if (!(s > 0)) {
            return std::nullopt;
        }
        double best = INFINITY;
        if (m.high) {
            best = std::min(best, (*m.high - mean) / (3 * s));
        }
        if (m.low) {
            best = std::min(best, (mean - *m.low) / (3 * s));
        }
        // A spread so small against the limits that the index overflows says nothing.
        return std::isfinite(best) ? std::optional(best) : std::nullopt;
    };
    m.cpk = index(sigma);
    m.ppk = index(sd);
}

// Four significant digits, or (decimals given) that many decimals; "-" for no figure.
std::string shown(const std::optional<double>& value, int decimals = -1) {
    if (!value) {
        return "-";
    }
    return decimals < 0 ? shortest(*value, 4) : fixed(*value, decimals);
}

std::string percent(const std::optional<double>& fraction) {
    return fraction ? shown(*fraction * 100.0, 1) + " %" : "-";
}

// The --by table: a line for each group, its yields, runs per unit, marginal passes and mean
// test time.
std::string by_table_text(const std::vector<GroupStats>& groups, const std::string& by) {
    std::size_t width = std::max<std::size_t>(by.size(), 6);
    for (const GroupStats& g : groups) {
        width = std::max(width, printable(g.key).size());
    }
    const auto row = [&](const std::string& key, const std::string& runs, const std::string& units,
                         const std::string& first, const std::string& final,
                         const std::string& rate, const std::string& marginal,
                         const std::string& time) {
        char line[96];
        std::snprintf(line, sizeof line, " %6s %6s %10s %8s %9s %8s %9s\n", runs.c_str(),
                      units.c_str(), first.c_str(), final.c_str(), rate.c_str(), marginal.c_str(),
                      time.c_str());
        return key + std::string(width - std::min(width, key.size()), ' ') + line;
    };
    std::string text =
        row(by, "runs", "units", "first-pass", "final", "runs/unit", "marginal", "mean test");
    for (const GroupStats& g : groups) {
        text += row(g.key.empty() ? "(none)" : printable(g.key), std::to_string(g.runs),
                    std::to_string(g.units), percent(g.first_pass_yield), percent(g.final_yield),
                    shown(g.retest_rate, 2), std::to_string(g.marginal),
                    g.mean_test_s ? shown(g.mean_test_s, 1) + " s" : "-");
    }
    return text + "\n";
}

// The Pareto of a group's failures, with each check's cumulative share of the failures.
std::string pareto_text(const std::vector<FailureCount>& pareto) {
    if (pareto.empty()) {
        return "";
    }
    std::size_t width = 8;
    for (const FailureCount& f : pareto) {
        width = std::max(width, f.check.size());
    }
    const std::vector<double> cumulative = pareto_cumulative(pareto);
    char line[160];
    std::snprintf(line, sizeof line, "  %-*s %6s %6s %11s\n", static_cast<int>(width), "failures",
                  "runs", "units", "cumulative");
    std::string text = line;
    for (std::size_t i = 0; i < pareto.size(); ++i) {
        std::snprintf(line, sizeof line, "  %-*s %6zu %6zu %11s\n", static_cast<int>(width),
                      pareto[i].check.c_str(), pareto[i].runs, pareto[i].units,
                      percent(cumulative[i]).c_str());
        text += line;
    }
    return text;
}

}  // namespace

std::string limit_set_name(const LimitVersionStats& v) {
    return v.id + " version " + v.version +
           (v.shares_version ? " (sha256 " + short_hash(v.sha256) + ")" : "");
}

std::string no_limit_set_name(const LimitVersionStats& v) {
    std::string name = "no limit set";
    for (const MeasurementStats& m : v.measurements) {
        if (m.low || m.high) {
            name += ", " + m.name + " " + limits_range(m.low, m.high);
        }
    }
    return name;
}

std::vector<std::string> failed_checks(const LineRun& run) {
    if (says(run.verdict, Verdict::Error)) {
        return {"error: " + error_kind(run.error)};
    }
    if (says(run.verdict, Verdict::Incomplete)) {
        return {"incomplete"};
    }
    if (!says(run.verdict, Verdict::Fail)) {
        return {};
    }
    if (sensor_failed(run)) {
        return {"sensor"};
    }
    std::vector<std::string> checks;
    for (const CheckRow& check : user_checks()) {
        for (const FigureRow& row : kFigures) {
            if (row.check == nullptr || std::string_view(row.check) != check.name) {
                continue;
            }
            // A figure fails its own side alone: the lowest reading below the limit is the
            // low side's, the highest above it the high side's (a humidity wholly below its
            // range leaves its highest reading failed too, and is low alone).
            const LineFigure* figure = figure_named(run.figures, row.name);
            const bool low_side = row.statistic == Statistic::Min;
            if (figure == nullptr || figure->outcome != "fail" || !figure->value ||
                !(low_side ? figure->low && *figure->value < *figure->low
                           : figure->high && *figure->value > *figure->high)) {
                continue;
            }
            std::string name = check.name;
            if (check.form == LimitForm::Range) {
                name += row.statistic == Statistic::Min ? " low" : " high";
            }
            if (std::find(checks.begin(), checks.end(), name) == checks.end()) {
                checks.push_back(std::move(name));
            }
        }
    }
    if (checks.empty()) {
        // A run of no reading at all (an empty record) failed for that alone.
        const bool read = std::any_of(run.figures.begin(), run.figures.end(),
                                      [](const LineFigure& f) { return f.value.has_value(); });
        checks.emplace_back(read ? "fail (no failed check kept)" : "no readings");
    }
    return checks;
}

bool parse_stats_day(const char* option, std::string_view text, std::int64_t& unix_ms,
                     std::string& error) {
    std::uint64_t y = 0;
    std::uint64_t m = 0;
    std::uint64_t d = 0;
    const bool form = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                      parse_number(text.substr(0, 4), NumberBase::kDecimal, 9999, y) &&
                      parse_number(text.substr(5, 2), NumberBase::kDecimal, 12, m) &&
                      parse_number(text.substr(8, 2), NumberBase::kDecimal, 31, d) && y >= 1970 &&
                      m >= 1 && d >= 1;
    const auto leap = [](std::uint64_t year) {
        return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    };
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (!form || d > kDays[m - 1] + (m == 2 && leap(y) ? 1U : 0U)) {
        error = std::string(option) + ": '" + printable(text) + "' is not a day YYYY-MM-DD";
        return false;
    }
    unix_ms = days_from_civil(static_cast<std::int64_t>(y), static_cast<unsigned>(m),
                              static_cast<unsigned>(d)) *
              kDayMs;
    return true;
}

bool parse_stats_since(std::string_view text, std::int64_t now_ms, std::int64_t& unix_ms,
                       std::string& error) {
    std::uint64_t days = 0;
    if (text.size() > 1 && text.back() == 'd') {
        if (parse_number(text.substr(0, text.size() - 1), NumberBase::kDecimal, kMostSinceDays,
                         days) &&
            days >= 1 && text[0] != '+') {
            unix_ms = now_ms - static_cast<std::int64_t>(days) * kDayMs;
            return true;
        }
    } else if (parse_stats_day("--since", text, unix_ms, error)) {
        return true;
    }
    error = "--since: '" + printable(text) +
            "' is neither a day YYYY-MM-DD nor a number of days from 1d to " +
            std::to_string(kMostSinceDays) + "d";
    return false;
}

bool parse_stats_by(std::string_view text, std::string& by, std::string& error) {
    for (const char* word : {"day", "station", "lot", "limits", "operator"}) {
        if (text == word) {
            by = word;
            return true;
        }
    }
    error = "--by: '" + printable(text) + "' is not day, station, lot, limits or operator";
    return false;
}

std::vector<std::string> stats_figure_names() {
    std::vector<std::string> names;
    const auto add = [&names](const char* name) {
        if (name != nullptr && std::find(names.begin(), names.end(), name) == names.end()) {
            names.emplace_back(name);
        }
    };
    for (const CheckRow* check : stats_checks()) {
        add(point_figure_name(*check));
        add(limit_figure_name(*check));
    }
    for (const CheckRow& check : every_run_checks()) {
        add(figure_name(check.quantity, Statistic::Min));
        add(figure_name(check.quantity, Statistic::Max));
    }
    // Each figure a limit judged: the failed checks and the marginal passes are read from them.
    for (const FigureRow& row : kFigures) {
        if (row.check != nullptr) {
            add(row.name);
        }
    }
    return names;
}

namespace {

// How a unit of a group did.
struct Unit {
    const LineRun* first = nullptr;  // its attempt 1 among the group's runs, the earliest
    const LineRun* last = nullptr;   // its last run in the yields
    std::string first_verdict;       // its first attempt's ever, as the store found it
};

// The first attempt's verdict a unit's first pass is judged by: the store's, or where it gave
// none the unit's attempt 1 among the runs.
bool first_passed(const Unit& unit) {
    if (!unit.first_verdict.empty()) {
        return says(unit.first_verdict, Verdict::Pass);
    }
    return passed(unit.first);
}

// The Pareto of failures of a group's runs, most failed runs first.
std::vector<FailureCount> pareto(const std::vector<const LineRun*>& members) {
    std::map<std::string, std::pair<std::size_t, std::set<std::string>>> counts;
    for (const LineRun* run : members) {
        for (const std::string& check : failed_checks(*run)) {
            auto& [runs, units] = counts[check];
            ++runs;
            units.insert(unit_name(*run));
        }
    }
    std::vector<FailureCount> out;
    out.reserve(counts.size());
    for (const auto& [check, count] : counts) {
        out.push_back({check, count.first, count.second.size()});
    }
    std::stable_sort(out.begin(), out.end(), [](const FailureCount& a, const FailureCount& b) {
        return a.runs != b.runs ? a.runs > b.runs : a.units > b.units;
    });
    return out;
}

// The yield of each day the group's units were first tested on.
std::vector<DayYield> group_days(const std::vector<const LineRun*>& members,
                                 const std::map<std::string, Unit>& units) {
    std::map<std::string, std::pair<std::size_t, std::size_t>> first;  // day: units, passes
    for (const auto& [name, unit] : units) {
        if (unit.first != nullptr) {
            auto& [count, passes] = first[utc_day(unit.first->started_unix_ms)];
            ++count;
            passes += first_passed(unit) ? 1 : 0;
        }
    }
    std::map<std::string, std::size_t> runs;
    for (const LineRun* run : members) {
        ++runs[utc_day(run->started_unix_ms)];
    }
    std::vector<DayYield> out;
    for (const auto& [day, count] : first) {
        DayYield d;
        d.day = day;
        d.runs = runs[day];
        d.units = count.first;
        d.first_pass_yield = static_cast<double>(count.second) / static_cast<double>(count.first);
        out.push_back(std::move(d));
    }
    return out;
}

// A group's units and yields, the Pareto of its failures, its marginal passes, its mean test
// time and its days. A run still "running" is not among members; one not numbered yet by the
// store (attempt 0: it waits in an outbox) is in no yield.
void group_yields(GroupStats& g, const std::vector<const LineRun*>& members) {
    std::map<std::string, Unit> units;
    std::size_t numbered = 0;
    double seconds = 0;
    std::size_t timed = 0;
    for (const LineRun* run : members) {
        g.latest_unix_ms = std::max(g.latest_unix_ms, run->started_unix_ms);
        g.marginal += marginal_pass(*run) ? 1 : 0;
        if (run->ended_unix_ms && *run->ended_unix_ms >= run->started_unix_ms) {
            seconds += static_cast<double>(*run->ended_unix_ms - run->started_unix_ms) / 1000.0;
            ++timed;
        }
        if (run->attempt < 1) {
            continue;
        }
        ++numbered;
        Unit& unit = units[unit_name(*run)];
        if (run->attempt == 1 && unit.first == nullptr) {
            unit.first = run;
        }
        if (unit.first_verdict.empty()) {
            unit.first_verdict = run->first_verdict;
        }
        unit.last = run;
    }
    g.units = units.size();
    g.retests = numbered - g.units;
    if (timed > 0) {
        g.mean_test_s = seconds / static_cast<double>(timed);
    }
    if (g.units > 0) {
        std::size_t first = 0;
        std::size_t last = 0;
        for (const auto& [name, unit] : units) {
            first += first_passed(unit) ? 1 : 0;
            last += passed(unit.last) ? 1 : 0;
        }
        const auto share = [&](std::size_t count) {
            return static_cast<double>(count) / static_cast<double>(g.units);
        };
        g.first_pass_yield = share(first);
        g.final_yield = share(last);
        g.retest_rate = share(numbered);
    }
    g.pareto = pareto(members);
    g.days = group_days(members, units);
}

}  // namespace

std::vector<GroupStats> line_stats(const std::vector<LineRun>& runs, const std::string& by,
                                   bool include_errors) {
    std::map<std::string, std::vector<const LineRun*>> groups;
    std::map<std::string, std::size_t> running;
    for (const LineRun& run : runs) {
        // A run still "running" never got to its end (it was stopped, or its station lost
        // power): it is neither a pass nor a fail, and is only counted as left out; a group
        // of such runs alone is still shown, with the count.
        const std::string key = group_key(run, by);
        if (is_running(run)) {
            ++running[key];
            groups.try_emplace(key);
        } else {
            groups[key].push_back(&run);
        }
    }
    // How many groups of --by limits each id and version has.
    std::map<std::string, std::size_t> names;
    for (const auto& [key, members] : groups) {
        ++names[key.substr(0, key.find('\n'))];
    }
    std::vector<GroupStats> out;
    for (const auto& [key, members] : groups) {
        GroupStats g;
        g.key = by == "limits" ? shown_limits_key(key, names) : key;
        g.runs = members.size();
        g.running = running[key];
        g.errors_included = include_errors;
        group_yields(g, members);
        // One limit version at a time, or without a limit set one set of the limits checked at
        // a time, in the order each first appears.
        std::vector<std::pair<std::string, LimitVersionStats>> versions;
        std::map<std::string, std::size_t> version_at;  // each key's place in versions
        for (const LineRun* run : members) {
            // A run that errored, or whose sensor check failed, tells nothing of the process:
            // it is counted apart, and only taken in when asked for.
            const bool error = errored(*run);
            const bool sensor = !error && completed(*run) && sensor_failed(*run);
            g.errored += error ? 1 : 0;
            g.sensor_failed += sensor ? 1 : 0;
            if ((error || sensor) ? !include_errors : !completed(*run)) {
                continue;
            }
            const std::string version_key = limits_key(*run);
            const auto [at, added] = version_at.try_emplace(version_key, versions.size());
            if (added) {
                LimitVersionStats v;
                v.id = run->limit_set_id;
                v.version = run->limit_set_version;
                v.sha256 = run->limit_set_hash;
                for (const CheckRow* check : stats_checks()) {
                    MeasurementStats m;
                    m.name = check->name;
                    m.unit = quantity_row(check->quantity).unit;
                    if (const LineFigure* limit = limit_figure(*run, *check)) {
                        m.low = usable(limit->low);
                        m.high = usable(limit->high);
                    }
                    v.measurements.push_back(m);
                }
                versions.emplace_back(version_key, std::move(v));
            }
            LimitVersionStats& found = versions[at->second].second;
            const std::vector<const CheckRow*> checks = stats_checks();
            for (std::size_t i = 0; i < checks.size(); ++i) {
                if (const LineFigure* point =
                        figure_named(run->figures, point_figure_name(*checks[i]));
                    point != nullptr && point->value) {
                    MeasurementStats& m = found.measurements[i];
                    if (usable(point->value)) {
                        m.points.push_back(*point->value);
                        m.point_runs.push_back({run->serial, run->started_unix_ms, run->station});
                    } else {
                        ++m.not_finite;
                    }
                }
            }
        }
        // How many sets (of other files) each id and version has.
        std::map<std::pair<std::string, std::string>, std::size_t> files;
        for (const auto& [version_key, v] : versions) {
            ++files[{v.id, v.version}];
        }
        for (auto& [version_key, v] : versions) {
            for (MeasurementStats& m : v.measurements) {
                compute(m);
            }
            v.shares_version = files[{v.id, v.version}] > 1;
        }
        for (auto& [version_key, v] : versions) {
            g.versions.push_back(std::move(v));
        }
        out.push_back(std::move(g));
    }
    return out;
}

void measurement_capability(MeasurementStats& m) {
    compute(m);
}

std::vector<double> pareto_cumulative(const std::vector<FailureCount>& pareto) {
    std::size_t total = 0;
    for (const FailureCount& f : pareto) {
        total += f.runs;
    }
    std::vector<double> out;
    std::size_t sum = 0;
    for (const FailureCount& f : pareto) {
        sum += f.runs;
        out.push_back(static_cast<double>(sum) / static_cast<double>(total));
    }
    return out;
}

std::vector<DayYield> yield_by_day(const std::vector<LineRun>& runs) {
    const std::vector<GroupStats> all = line_stats(runs, "");
    if (all.empty()) {
        return {};
    }
    std::vector<DayYield> days = all[0].days;
    // Each day's Cpk: over its runs, against the latest limits they were held to.
    const std::vector<GroupStats> daily = line_stats(runs, "day");
    std::map<std::string, const GroupStats*> of_day;
    for (const GroupStats& g : daily) {
        of_day[g.key] = &g;
    }
    for (DayYield& d : days) {
        const auto found = of_day.find(d.day);
        if (found != of_day.end() && !found->second->versions.empty()) {
            for (const MeasurementStats& m : found->second->versions.back().measurements) {
                d.cpk.emplace_back(m.name, m.cpk);
            }
        }
    }
    return days;
}

std::string stats_text(const std::vector<GroupStats>& groups, const std::string& by) {
    std::string text;
    if (groups.empty()) {
        return "no runs in the store match\n";
    }
    if (!by.empty()) {
        text += by_table_text(groups, by);
    }
    for (const GroupStats& g : groups) {
        if (!by.empty()) {
            text += by + " " + (g.key.empty() ? "(none)" : printable(g.key)) + "\n";
        }
        text += "runs " + std::to_string(g.runs) + ", units " + std::to_string(g.units) +
                ", retests " + std::to_string(g.retests) + ", first-pass yield " +
                percent(g.first_pass_yield) + ", final yield " + percent(g.final_yield) + "\n";
        if (g.running > 0) {
            text += "running " + std::to_string(g.running) +
                    " (runs that never completed, left out of the figures)\n";
        }
        if (g.errored + g.sensor_failed > 0) {
            text += "errored " + std::to_string(g.errored) + ", sensor check failed " +
                    std::to_string(g.sensor_failed) +
                    (g.errors_included
                         ? " (taken into capability: --include-errors)\n"
                         : " (fails in the yields, left out of capability; --include-errors "
                           "takes them in)\n");
        }
        text += pareto_text(g.pareto);
        for (const LimitVersionStats& v : g.versions) {
            text += (v.id.empty() ? no_limit_set_name(v)
                                  : "limit set " + printable(limit_set_name(v))) +
                    "\n";
            // Room for any row: a Cpk of 1e+300 has as many digits.
            char line[1024];
            std::snprintf(line, sizeof line, "  %-9s %5s %10s %10s %10s %10s %6s %6s\n", "", "N",
                          "mean", "sd", "min", "max", "Cpk", "Ppk");
            text += line;
            for (const MeasurementStats& m : v.measurements) {
                std::string cpk = shown(m.cpk, 2);
                std::string ppk = shown(m.ppk, 2);
                std::string note;
                if (!m.low && !m.high) {
                    note = "  no limit";
                } else if (m.n < kMinCapabilityRuns) {
                    note = "  too few runs";
                } else if (m.sd && *m.sd == 0) {
                    note = "  no spread (all points equal)";
                } else if (m.cpk && *m.cpk < kCapableCpk) {
                    note = "  Cpk below " + exact(kCapableCpk);
                }
                std::snprintf(line, sizeof line, "  %-9s %5zu %10s %10s %10s %10s %6s %6s",
                              m.name.c_str(), m.n, shown(m.mean).c_str(), shown(m.sd).c_str(),
                              shown(m.min).c_str(), shown(m.max).c_str(), cpk.c_str(), ppk.c_str());
                text += line + note + "\n";
            }
            for (const MeasurementStats& m : v.measurements) {
                if (m.not_finite > 0) {
                    text += "  " + m.name + ": " + std::to_string(m.not_finite) +
                            " figures left out (not finite, or beyond " + exact(kLargestFigure) +
                            ")\n";
                }
            }
        }
    }
    return text;
}

std::string stats_json(const std::vector<GroupStats>& groups, const std::string& by) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const GroupStats& g : groups) {
        nlohmann::ordered_json group;
        group["by"] = by.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(by);
        group["group"] = by.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(g.key);
        group["runs"] = g.runs;
        group["units"] = g.units;
        group["retests"] = g.retests;
        group["running"] = g.running;
        group["errored"] = g.errored;
        group["sensor_failed"] = g.sensor_failed;
        group["errors_in_capability"] = g.errors_included;
        group["first_pass_yield"] = json_number_or_null(g.first_pass_yield);
        group["final_yield"] = json_number_or_null(g.final_yield);
        group["retest_rate"] = json_number_or_null(g.retest_rate);
        group["marginal"] = g.marginal;
        group["mean_test_s"] = json_number_or_null(g.mean_test_s);
        nlohmann::ordered_json pareto = nlohmann::ordered_json::array();
        const std::vector<double> cumulative = pareto_cumulative(g.pareto);
        for (std::size_t i = 0; i < g.pareto.size(); ++i) {
            pareto.push_back({{"check", g.pareto[i].check},
                              {"runs", g.pareto[i].runs},
                              {"units", g.pareto[i].units},
                              {"cumulative_share", cumulative[i]}});
        }
        group["pareto"] = pareto;
        nlohmann::ordered_json days = nlohmann::ordered_json::array();
        for (const DayYield& d : g.days) {
            days.push_back({{"day", d.day},
                            {"runs", d.runs},
                            {"units", d.units},
                            {"first_pass_yield", json_number_or_null(d.first_pass_yield)}});
        }
        group["yield_by_day"] = days;
        nlohmann::ordered_json versions = nlohmann::ordered_json::array();
        for (const LimitVersionStats& v : g.versions) {
            nlohmann::ordered_json measurements = nlohmann::ordered_json::object();
            for (const MeasurementStats& m : v.measurements) {
                measurements[m.name] = {
                    {"unit", m.unit},
                    {"low", json_number_or_null(m.low)},
                    {"high", json_number_or_null(m.high)},
                    {"n", m.n},
                    {"mean", json_number_or_null(m.mean)},
                    {"sd", json_number_or_null(m.sd)},
                    {"min", json_number_or_null(m.min)},
                    {"max", json_number_or_null(m.max)},
                    {"cpk", json_number_or_null(m.cpk)},
                    {"ppk", json_number_or_null(m.ppk)},
                    {"not_finite", m.not_finite},
                    {"too_few_runs", m.n < kMinCapabilityRuns},
                    {"cpk_below_1_33", m.cpk.has_value() && *m.cpk < kCapableCpk}};
            }
            versions.push_back({{"heading", v.id.empty() ? no_limit_set_name(v)
                                                         : "limit set " + limit_set_name(v)},
                                {"limit_set", v.id.empty() ? nlohmann::ordered_json()
                                                           : nlohmann::ordered_json(v.id)},
                                {"version", v.id.empty() ? nlohmann::ordered_json()
                                                         : nlohmann::ordered_json(v.version)},
                                {"sha256", v.sha256.empty() ? nlohmann::ordered_json()
                                                            : nlohmann::ordered_json(v.sha256)},
                                {"measurements", measurements}});
        }
        group["limit_versions"] = versions;
        list.push_back(group);
    }
    // A name a store holds that is not UTF-8 (a SQLite file written by another program) is
    // shown with U+FFFD where its bytes are not, rather than ending the program.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace adda
