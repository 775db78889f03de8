// SPDX-License-Identifier: GPL-2.0-or-later
#include "line/stats_page.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "formats/number_text.h"
#include "formats/record_lines.h"
#include "unattended/report_markup.h"

namespace adda {

namespace {

std::string num(double value) {
    return shortest(value, 6);
}

std::string px(double value) {
    return fixed(value, 1);
}

// The run of length at least n ending at each point, for a condition on consecutive pairs or
// single points: marks[i] set when the last n items up to i all hold.
void mark_runs(const std::vector<bool>& holds, std::size_t n, std::size_t offset, unsigned bit,
               std::vector<unsigned>& marks) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < holds.size(); ++i) {
        length = holds[i] ? length + 1 : 0;
        if (length >= n) {
            marks[i + offset] |= bit;
        }
    }
}

// A measurement's Cpk, or "-" and why there is none where a limit would give one.
std::string cpk_shown(const MeasurementStats& m) {
    if (m.cpk) {
        return num(*m.cpk);
    }
    if (m.n < kMinCapabilityRuns) {
        return "- (too few runs)";
    }
    if ((m.low || m.high) && m.sd && *m.sd == 0) {
        return "- (no spread)";
    }
    return "-";
}

constexpr double kWidth = 720;
constexpr double kHeight = 220;
constexpr double kLeft = 60;
constexpr double kRight = 20;
constexpr double kTop = 16;
constexpr double kBottom = 24;

// One control chart: the points, the centre line, the control limits and (for the individuals)
// the limits in force; the marked points carry the rules they break.
std::string chart(const char* kind, const std::string& title, const std::vector<double>& points,
                  double centre, std::optional<double> lcl, double ucl,
                  const std::optional<double>& low, const std::optional<double>& high,
                  const std::vector<unsigned>& marks) {
    double lo = std::min(*std::min_element(points.begin(), points.end()), lcl.value_or(centre));
    double hi = std::max(*std::max_element(points.begin(), points.end()), ucl);
    for (const std::optional<double>& limit : {low, high}) {
        if (limit) {
            lo = std::min(lo, *limit);
            hi = std::max(hi, *limit);
        }
    }
    if (!(hi > lo)) {
        hi = lo + 1;
    }
    const double pad = (hi - lo) * 0.05;
    lo -= pad;
    hi += pad;
    const auto y = [&](double v) {
        return kTop + (hi - v) / (hi - lo) * (kHeight - kTop - kBottom);
    };
    const double step =
        points.size() > 1 ? (kWidth - kLeft - kRight) / static_cast<double>(points.size() - 1) : 0;
    const auto x = [&](std::size_t i) { return kLeft + step * static_cast<double>(i); };
    std::string out = "<svg class=\"chart\" data-kind=\"" + std::string(kind) +
                      "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(static_cast<int>(kWidth)) + "\" height=\"" +
                      std::to_string(static_cast<int>(kHeight)) + "\" viewBox=\"0 0 " + px(kWidth) +
                      " " + px(kHeight) + "\" role=\"img\">\n<title>" + html_escaped(title) +
                      "</title>\n";
    out += "<rect class=\"frame\" x=\"" + px(kLeft) + "\" y=\"" + px(kTop) + "\" width=\"" +
           px(kWidth - kLeft - kRight) + "\" height=\"" + px(kHeight - kTop - kBottom) + "\"/>\n";
    const auto line = [&](const char* cls, double v, const std::string& label) {
        out += "<line class=\"" + std::string(cls) + "\" data-value=\"" + num(v) + "\" x1=\"" +
               px(kLeft) + "\" x2=\"" + px(kWidth - kRight) + "\" y1=\"" + px(y(v)) + "\" y2=\"" +
               px(y(v)) + "\"/>\n<text class=\"label\" x=\"4\" y=\"" + px(y(v) + 4) + "\">" +
               html_escaped(label) + "</text>\n";
    };
    line("centre", centre, num(centre));
    line("control", ucl, "UCL");
    if (lcl) {
        line("control", *lcl, "LCL");
    }
    if (low) {
        line("limit", *low, "LSL");
    }
    if (high) {
        line("limit", *high, "USL");
    }
    std::string path;
    for (std::size_t i = 0; i < points.size(); ++i) {
        path += (i == 0 ? "M" : " L") + px(x(i)) + " " + px(y(points[i]));
    }
    out += "<path class=\"trace\" d=\"" + path + "\"/>\n";
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::string rules;
        for (unsigned r = 1; r <= 4; ++r) {
            if ((marks[i] & (1U << (r - 1))) != 0) {
                rules += (rules.empty() ? "" : " ") + std::to_string(r);
            }
        }
        out += "<circle class=\"" + std::string(rules.empty() ? "point" : "point broken") +
               "\" data-index=\"" + std::to_string(i) + "\" data-value=\"" + num(points[i]) + "\"" +
               (rules.empty() ? "" : " data-rules=\"" + rules + "\"") + " cx=\"" + px(x(i)) +
               "\" cy=\"" + px(y(points[i])) + "\" r=\"" + (rules.empty() ? "2.5" : "4.5") + "\">" +
               (rules.empty() ? "" : "<title>breaks rule " + rules + "</title>") + "</circle>\n";
    }
    return out + "</svg>\n";
}

const char* kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#111}\n"
    "table{border-collapse:collapse;margin:0.5em 0}\n"
    "th,td{border:1px solid #999;padding:2px 8px;text-align:right}\n"
    ".frame{fill:none;stroke:#888}\n"
    ".centre{stroke:#333;stroke-width:1}\n"
    ".control{stroke:#333;stroke-dasharray:6 3}\n"
    ".limit{stroke:#b00;stroke-width:2}\n"
    ".trace{fill:none;stroke:#36c;stroke-width:1}\n"
    ".point{fill:#36c}\n"
    ".broken{fill:#fff;stroke:#b00;stroke-width:2}\n"
    ".label{font-size:11px}\n"
    ".bar{fill:#6a6}\n";

std::string pct(const std::optional<double>& fraction) {
    return fraction ? num(*fraction * 100.0) + " %" : std::string("-");
}

// The individuals and moving-range charts of a measurement's points, or (more than
// kChartPoints) the charts of its batches of consecutive runs.
std::string measurement_charts(const MeasurementStats& m) {
    if (m.points.size() < 2 || !m.mean || !m.sigma_within) {
        return "<p>Too few runs for a control chart.</p>\n";
    }
    const double centre = *m.mean;
    const double sigma = *m.sigma_within;
    const std::size_t n = m.points.size();
    if (n <= kChartPoints) {
        std::string out =
            chart("individuals", m.name + ": the runs' means", m.points, centre, centre - 3 * sigma,
                  centre + 3 * sigma, m.low, m.high, nelson_rules(m.points, centre, sigma));
        std::vector<double> ranges;
        for (std::size_t i = 1; i < n; ++i) {
            ranges.push_back(std::fabs(m.points[i] - m.points[i - 1]));
        }
        const double mr = sigma * kD2;
        return out + chart("moving-range", m.name + ": the moving ranges", ranges, mr, std::nullopt,
                           kD4 * mr, std::nullopt, std::nullopt,
                           std::vector<unsigned>(ranges.size(), 0));
    }
    // Batches of k consecutive runs, the latest ones: the oldest runs short of a whole batch
    // are not charted. Sigma is the runs' own (their moving ranges'), so a batch's mean has
    // sigma / sqrt(k), and its standard deviation c4 sigma with sigma sqrt(1 - c4^2) about it.
    const std::size_t k = (n + kChartPoints - 1) / kChartPoints;
    const std::size_t skipped = n % k;
    std::vector<double> means;
    std::vector<double> sds;
    for (std::size_t first = skipped; first < n; first += k) {
        double sum = 0;
        for (std::size_t i = first; i < first + k; ++i) {
            sum += m.points[i];
        }
        const double mean = sum / static_cast<double>(k);
        double squares = 0;
        for (std::size_t i = first; i < first + k; ++i) {
            squares += (m.points[i] - mean) * (m.points[i] - mean);
        }
        means.push_back(mean);
        sds.push_back(std::sqrt(squares / static_cast<double>(k - 1)));
    }
    const double s = sigma / std::sqrt(static_cast<double>(k));
    std::string out = "<p class=\"batches\" data-batch=\"" + std::to_string(k) + "\">" +
                      std::to_string(n) + " runs, charted as " + std::to_string(means.size()) +
                      " batches of " + std::to_string(k) +
                      " consecutive runs: each batch's mean, and its standard deviation" +
                      (skipped > 0 ? "; the oldest " + std::to_string(skipped) +
                                         " runs, short of a batch, are not charted"
                                   : std::string()) +
                      ".</p>\n";
    out += chart("batch-means", m.name + ": the means of batches of " + std::to_string(k) + " runs",
                 means, centre, centre - 3 * s, centre + 3 * s, m.low, m.high,
                 nelson_rules(means, centre, s));
    const double c = c4(k);
    const double spread = 3 * std::sqrt(std::max(0.0, 1 - c * c));
    // Below six runs a batch the lower limit is 0, as a standard deviation's least.
    const double lcl = std::max(0.0, c - spread) * sigma;
    return out +
           chart("batch-sd",
                 m.name + ": the standard deviations of batches of " + std::to_string(k) + " runs",
                 sds, c * sigma, lcl, (c + spread) * sigma, std::nullopt, std::nullopt,
                 std::vector<unsigned>(sds.size(), 0));
}

// The first of a group's limit versions the page shows: the latest kPageVersions.
std::size_t first_shown_version(const std::vector<LimitVersionStats>& versions) {
    return versions.size() > kPageVersions ? versions.size() - kPageVersions : 0;
}

// The groups the page shows, in their order: all, or the kPageGroups with the latest runs.
std::vector<std::size_t> shown_groups(const std::vector<GroupStats>& groups) {
    std::vector<std::size_t> shown(groups.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        shown[i] = i;
    }
    if (shown.size() > kPageGroups) {
        std::stable_sort(shown.begin(), shown.end(), [&](std::size_t a, std::size_t b) {
            return groups[a].latest_unix_ms > groups[b].latest_unix_ms;
        });
        shown.resize(kPageGroups);
        std::sort(shown.begin(), shown.end());
    }
    return shown;
}

// The Pareto of a group's failures: each failing check's runs and units, a bar of its runs,
// and its cumulative share.
std::string pareto_section(const std::vector<FailureCount>& pareto) {
    if (pareto.empty()) {
        return "";
    }
    constexpr double kBar = 160;
    const std::vector<double> cumulative = pareto_cumulative(pareto);
    std::string out =
        "<h3>Failures</h3>\n<table class=\"pareto\"><tr><th>failing check</th><th>runs</th>"
        "<th>units</th><th></th><th>cumulative</th></tr>\n";
    for (std::size_t i = 0; i < pareto.size(); ++i) {
        const FailureCount& f = pareto[i];
        const double width =
            kBar * static_cast<double>(f.runs) / static_cast<double>(pareto[0].runs);
        out += "<tr class=\"failure\" data-check=\"" + html_escaped(f.check) + "\" data-runs=\"" +
               std::to_string(f.runs) + "\" data-units=\"" + std::to_string(f.units) +
               "\" data-cumulative=\"" + num(cumulative[i]) + "\"><td>" + html_escaped(f.check) +
               "</td><td>" + std::to_string(f.runs) + "</td><td>" + std::to_string(f.units) +
               "</td><td><svg width=\"" + std::to_string(static_cast<int>(kBar)) +
               "\" height=\"10\" role=\"img\"><rect "
               "class=\"bar\" width=\"" +
               px(width) + "\" height=\"10\"/></svg></td><td>" + fixed(cumulative[i] * 100.0, 1) +
               " %</td></tr>\n";
    }
    return out + "</table>\n";
}

std::string pct1(const std::optional<double>& fraction) {
    return fraction ? fixed(*fraction * 100.0, 1) + " %" : std::string("-");
}

// The --by table: for each group shown its yields, runs per unit, marginal passes and mean test
// time.
std::string by_table(const std::vector<GroupStats>& groups, const std::string& by,
                     const std::vector<std::size_t>& shown) {
    std::string out = "<table class=\"by\"><tr><th>" + html_escaped(by) +
                      "</th><th>runs</th><th>units</th><th>first-pass yield</th>"
                      "<th>final yield</th><th>runs per unit</th><th>marginal</th>"
                      "<th>mean test time</th></tr>\n";
    for (const std::size_t i : shown) {
        const GroupStats& g = groups[i];
        out += "<tr class=\"by-group\" data-group=\"" + html_escaped(g.key) + "\"><td>" +
               html_escaped(g.key.empty() ? "(none)" : g.key) + "</td><td>" +
               std::to_string(g.runs) + "</td><td>" + std::to_string(g.units) + "</td><td>" +
               pct1(g.first_pass_yield) + "</td><td>" + pct1(g.final_yield) + "</td><td>" +
               (g.retest_rate ? fixed(*g.retest_rate, 2) : std::string("-")) + "</td><td>" +
               std::to_string(g.marginal) + "</td><td>" +
               (g.mean_test_s ? fixed(*g.mean_test_s, 1) + " s" : std::string("-")) +
               "</td></tr>\n";
    }
    return out + "</table>\n";
}

constexpr double kTrendWidth = 720;
constexpr double kTrendHeight = 120;

// A trend over the days: each series a line over the days' places, between bottom and top,
// with a reference line where given.
std::string trend_chart(
    const char* kind, const std::string& title, std::size_t days,
    const std::vector<std::pair<std::string, std::vector<std::optional<double>>>>& series,
    double bottom, double top, std::optional<double> reference) {
    const auto y = [&](double v) {
        const double clamped = std::clamp(v, bottom, top);
        return kTop + (top - clamped) / (top - bottom) * (kTrendHeight - kTop - kBottom);
    };
    const double step =
        days > 1 ? (kTrendWidth - kLeft - kRight) / static_cast<double>(days - 1) : 0;
    std::string out = "<svg class=\"trend\" data-kind=\"" + std::string(kind) +
                      "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(static_cast<int>(kTrendWidth)) + "\" height=\"" +
                      std::to_string(static_cast<int>(kTrendHeight)) + "\" viewBox=\"0 0 " +
                      px(kTrendWidth) + " " + px(kTrendHeight) + "\" role=\"img\">\n<title>" +
                      html_escaped(title) + "</title>\n<rect class=\"frame\" x=\"" + px(kLeft) +
                      "\" y=\"" + px(kTop) + "\" width=\"" + px(kTrendWidth - kLeft - kRight) +
                      "\" height=\"" + px(kTrendHeight - kTop - kBottom) + "\"/>\n";
    for (const double v : {bottom, top}) {
        out += "<text class=\"label\" x=\"4\" y=\"" + px(y(v) + 4) + "\">" + num(v) + "</text>\n";
    }
    if (reference) {
        out += "<line class=\"control\" x1=\"" + px(kLeft) + "\" x2=\"" + px(kTrendWidth - kRight) +
               "\" y1=\"" + px(y(*reference)) + "\" y2=\"" + px(y(*reference)) + "\"/>\n";
    }
    for (const auto& [name, values] : series) {
        std::string path;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i]) {
                path += (path.empty() ? "M" : " L") + px(kLeft + step * static_cast<double>(i)) +
                        " " + px(y(*values[i]));
            }
        }
        if (!path.empty()) {
            out += "<path class=\"trace\" data-series=\"" + html_escaped(name) + "\" d=\"" + path +
                   "\"><title>" + html_escaped(name) + "</title></path>\n";
        }
    }
    return out + "</svg>\n";
}

// The first-pass yield of the units first tested each day, and each measurement's Cpk that
// day: a trend of each, and the table.
std::string days_section(const std::vector<DayYield>& all) {
    std::string out = "<h2>First-pass yield and Cpk by day</h2>\n";
    const std::size_t first_day = all.size() > kPageDays ? all.size() - kPageDays : 0;
    if (first_day > 0) {
        out += "<p class=\"bounded\">The latest " + std::to_string(kPageDays) + " days of " +
               std::to_string(all.size()) + ".</p>\n";
    }
    const std::vector<DayYield> days(all.begin() + static_cast<std::ptrdiff_t>(first_day),
                                     all.end());
    std::vector<std::string> names;
    for (const DayYield& d : days) {
        for (const auto& [name, cpk] : d.cpk) {
            if (std::find(names.begin(), names.end(), name) == names.end()) {
                names.push_back(name);
            }
        }
    }
    const auto cpk_of = [](const DayYield& d, const std::string& name) {
        for (const auto& [n, cpk] : d.cpk) {
            if (n == name) {
                return cpk;
            }
        }
        return std::optional<double>();
    };
    if (days.size() > 1) {
        std::vector<std::optional<double>> yields;
        yields.reserve(days.size());
        for (const DayYield& d : days) {
            yields.push_back(d.first_pass_yield ? std::optional(*d.first_pass_yield * 100.0)
                                                : std::nullopt);
        }
        out += trend_chart("first-pass-yield", "First-pass yield by day (%)", days.size(),
                           {{"first-pass yield", yields}}, 0, 100, std::nullopt);
        std::vector<std::pair<std::string, std::vector<std::optional<double>>>> series;
        double top = 2;
        for (const std::string& name : names) {
            std::vector<std::optional<double>> values;
            for (const DayYield& d : days) {
                values.push_back(cpk_of(d, name));
                top = std::max(top, values.back().value_or(0.0));
            }
            series.emplace_back(name, std::move(values));
        }
        out += trend_chart("cpk", "Cpk by day, each measurement (the line: 1.33)", days.size(),
                           series, 0, std::min(top, 10.0), kCapableCpk);
    }
    out +=
        "<p class=\"definition\">A day's first-pass yield is that of the units first tested on "
        "it: of them, the share whose first attempt passed.</p>\n"
        "<table class=\"days\"><tr><th>day</th><th>runs</th><th>units first tested</th>"
        "<th>first-pass yield</th>";
    for (const std::string& name : names) {
        out += "<th>Cpk " + html_escaped(name) + "</th>";
    }
    out += "</tr>\n";
    for (const DayYield& d : days) {
        out += "<tr class=\"day\" data-day=\"" + d.day + "\" data-yield=\"" +
               num(d.first_pass_yield.value_or(0.0)) + "\"><td>" + d.day + "</td><td>" +
               std::to_string(d.runs) + "</td><td>" + std::to_string(d.units) + "</td><td>" +
               pct1(d.first_pass_yield) + "</td>";
        for (const std::string& name : names) {
            const std::optional<double> cpk = cpk_of(d, name);
            out += "<td>" + (cpk ? fixed(*cpk, 2) : std::string("-")) + "</td>";
        }
        out += "</tr>\n";
    }
    return out + "</table>\n";
}

// A group's section: its yields, what was left out, and each limit version shown with its
// measurements (charted where charted(version) says).
template <typename Charted>
std::string group_section(const GroupStats& g, const std::string& by, const Charted& charted) {
    std::string out = "<section class=\"group\" data-group=\"" + html_escaped(g.key) + "\">\n";
    if (!by.empty()) {
        out += "<h2>" + html_escaped(by) + " " + html_escaped(g.key.empty() ? "(none)" : g.key) +
               "</h2>\n";
    }
    out +=
        "<table class=\"yield\"><tr><th>runs</th><th>units</th><th>retests</th>"
        "<th>first-pass yield</th><th>final yield</th></tr>\n<tr><td>" +
        std::to_string(g.runs) + "</td><td>" + std::to_string(g.units) + "</td><td>" +
        std::to_string(g.retests) + "</td><td>" + pct(g.first_pass_yield) + "</td><td>" +
        pct(g.final_yield) + "</td></tr></table>\n";
    if (g.running > 0) {
        out += "<p class=\"running\">Left out: " + std::to_string(g.running) +
               " runs still running (never completed).</p>\n";
    }
    if (g.errored + g.sensor_failed > 0) {
        out += "<p class=\"errors\" data-errored=\"" + std::to_string(g.errored) +
               "\" data-sensor-failed=\"" + std::to_string(g.sensor_failed) + "\">" +
               (g.errors_included ? "Taken into capability (--include-errors): "
                                  : "Left out of capability (fails in the yields): ") +
               "runs that errored " + std::to_string(g.errored) +
               ", runs whose sensor check failed " + std::to_string(g.sensor_failed) + ".</p>\n";
    }
    out += pareto_section(g.pareto);
    const std::size_t first = first_shown_version(g.versions);
    if (first > 0) {
        out += "<p class=\"bounded\">The latest " + std::to_string(kPageVersions) +
               " sets of limits of " + std::to_string(g.versions.size()) + ".</p>\n";
    }
    for (std::size_t i = first; i < g.versions.size(); ++i) {
        const LimitVersionStats& v = g.versions[i];
        out += "<h3>" +
               (v.id.empty() ? html_escaped(no_limit_set_name(v))
                             : "Limit set " + html_escaped(limit_set_name(v))) +
               "</h3>\n";
        for (const MeasurementStats& m : v.measurements) {
            out += "<div class=\"measurement\" data-name=\"" + m.name + "\" data-version=\"" +
                   html_escaped(v.version) + "\">\n<h4>" + m.name + " (" + html_escaped(m.unit) +
                   "): N " + std::to_string(m.n) + ", Cpk " + cpk_shown(m) + ", Ppk " +
                   (m.ppk ? num(*m.ppk) : std::string("-")) + "</h4>\n";
            if (m.not_finite > 0) {
                out += "<p class=\"not-finite\">" + std::to_string(m.not_finite) +
                       " figures left out (not finite, or beyond " + num(kLargestFigure) +
                       ").</p>\n";
            }
            out += charted(i) ? measurement_charts(m)
                              : std::string(
                                    "<p class=\"bounded\">Not charted: the page charts "
                                    "the latest " +
                                    std::to_string(kChartedMeasurements) + " measurements.</p>\n");
            out += "</div>\n";
        }
    }
    return out + "</section>\n";
}

}  // namespace

double c4(std::size_t n) {
    const double k = static_cast<double>(n);
    return std::sqrt(2.0 / (k - 1)) * std::exp(std::lgamma(k / 2) - std::lgamma((k - 1) / 2));
}

std::vector<unsigned> nelson_rules(const std::vector<double>& points, double centre, double sigma) {
    std::vector<unsigned> marks(points.size(), 0);
    if (points.empty()) {
        return marks;
    }
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (sigma > 0 && std::fabs(points[i] - centre) > 3 * sigma) {
            marks[i] |= 1U;
        }
    }
    std::vector<bool> above(points.size());
    std::vector<bool> below(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        above[i] = points[i] > centre;
        below[i] = points[i] < centre;
    }
    mark_runs(above, 9, 0, 2U, marks);
    mark_runs(below, 9, 0, 2U, marks);
    // Six points steadily rising: five rises in a row; each pair marks its second point.
    std::vector<bool> rises(points.size() - 1);
    std::vector<bool> falls(points.size() - 1);
    std::vector<bool> turns(points.size() > 1 ? points.size() - 2 : 0);
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        rises[i] = points[i + 1] > points[i];
        falls[i] = points[i + 1] < points[i];
    }
    mark_runs(rises, 5, 1, 4U, marks);
    mark_runs(falls, 5, 1, 4U, marks);
    // Fourteen points alternating: twelve turns in a row (each middle point a peak or a
    // trough); each turn marks the point after it.
    for (std::size_t i = 0; i < turns.size(); ++i) {
        turns[i] = (rises[i] && falls[i + 1]) || (falls[i] && rises[i + 1]);
    }
    mark_runs(turns, 12, 2, 8U, marks);
    return marks;
}

std::string stats_page(const std::vector<GroupStats>& groups, const std::string& by,
                       const std::vector<DayYield>& days) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Yield and capability</title>\n<style>\n" +
        std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>Yield and capability</h1>\n";
    if (groups.empty()) {
        out += "<p>No runs in the store match.</p>\n";
    }
    const std::vector<std::size_t> shown = shown_groups(groups);
    if (shown.size() < groups.size()) {
        out += "<p class=\"bounded\">The page shows the " + std::to_string(shown.size()) +
               " groups with the latest runs, of " + std::to_string(groups.size()) +
               "; --stats --json gives them all.</p>\n";
    }
    if (!by.empty()) {
        out += by_table(groups, by, shown);
    }
    // The charts go to the latest measurements shown: the last groups' last versions.
    std::set<std::pair<std::size_t, std::size_t>> charted;
    std::size_t budget = kChartedMeasurements;
    for (auto g = shown.rbegin(); g != shown.rend() && budget > 0; ++g) {
        const std::vector<LimitVersionStats>& versions = groups[*g].versions;
        for (std::size_t v = versions.size(); v > first_shown_version(versions) && budget > 0;
             --v) {
            charted.emplace(*g, v - 1);
            budget -= std::min(budget, versions[v - 1].measurements.size());
        }
    }
    for (const std::size_t i : shown) {
        out += group_section(groups[i], by, [&](std::size_t v) {
            return charted.count({i, v}) > 0;
        });
    }
    out += days_section(days);
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace adda
