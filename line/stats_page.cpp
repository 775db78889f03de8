// SPDX-License-Identifier: GPL-2.0-or-later
#include "line/stats_page.h"

#include <algorithm>
#include <cmath>
#include <map>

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

}  // namespace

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

std::vector<DayYield> yield_by_day(const std::vector<LineRun>& runs) {
    std::vector<DayYield> out;
    for (const GroupStats& g : line_stats(runs, "day")) {
        // A day of runs that never completed alone has no yield.
        if (g.runs > 0) {
            out.push_back({g.key, g.runs, g.units, g.first_pass_yield, g.final_yield});
        }
    }
    return out;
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
    for (const GroupStats& g : groups) {
        out += "<section class=\"group\" data-group=\"" + html_escaped(g.key) + "\">\n";
        if (!by.empty()) {
            out += "<h2>" + html_escaped(by) + " " +
                   html_escaped(g.key.empty() ? "(none)" : g.key) + "</h2>\n";
        }
        const auto pct = [](const std::optional<double>& f) {
            return f ? num(*f * 100.0) + " %" : std::string("-");
        };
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
                   ", runs whose sensor check failed " + std::to_string(g.sensor_failed) +
                   ".</p>\n";
        }
        for (const LimitVersionStats& v : g.versions) {
            out += "<h3>" +
                   (v.id.empty() ? html_escaped(no_limit_set_name(v))
                                 : "Limit set " + html_escaped(limit_set_name(v))) +
                   "</h3>\n";
            for (const MeasurementStats& m : v.measurements) {
                out += "<div class=\"measurement\" data-name=\"" + m.name + "\" data-version=\"" +
                       html_escaped(v.version) + "\">\n<h4>" + m.name + " (" +
                       html_escaped(m.unit) + "): N " + std::to_string(m.n) + ", Cpk " +
                       cpk_shown(m) + ", Ppk " + (m.ppk ? num(*m.ppk) : std::string("-")) +
                       "</h4>\n";
                if (m.not_finite > 0) {
                    out += "<p class=\"not-finite\">" + std::to_string(m.not_finite) +
                           " figures left out (not finite, or beyond " + num(kLargestFigure) +
                           ").</p>\n";
                }
                if (m.points.size() < 2 || !m.mean || !m.sigma_within) {
                    out += "<p>Too few runs for a control chart.</p>\n</div>\n";
                    continue;
                }
                const double centre = *m.mean;
                const double sigma = *m.sigma_within;
                out += chart("individuals", m.name + ": the runs' means", m.points, centre,
                             centre - 3 * sigma, centre + 3 * sigma, m.low, m.high,
                             nelson_rules(m.points, centre, sigma));
                std::vector<double> ranges;
                for (std::size_t i = 1; i < m.points.size(); ++i) {
                    ranges.push_back(std::fabs(m.points[i] - m.points[i - 1]));
                }
                const double mr = sigma * kD2;
                out += chart("moving-range", m.name + ": the moving ranges", ranges, mr,
                             std::nullopt, kD4 * mr, std::nullopt, std::nullopt,
                             std::vector<unsigned>(ranges.size(), 0));
                out += "</div>\n";
            }
        }
        out += "</section>\n";
    }
    out +=
        "<h2>Yield by day</h2>\n<table class=\"days\"><tr><th>day</th><th>runs</th>"
        "<th>units</th><th>first-pass yield</th><th>final yield</th></tr>\n";
    const auto pct = [](const std::optional<double>& f) {
        return f ? num(*f * 100.0) + " %" : std::string("-");
    };
    for (const DayYield& d : days) {
        out += "<tr class=\"day\" data-day=\"" + d.day + "\" data-yield=\"" +
               num(d.final_yield.value_or(0.0)) + "\"><td>" + d.day + "</td><td>" +
               std::to_string(d.runs) + "</td><td>" + std::to_string(d.units) + "</td><td>" +
               pct(d.first_pass_yield) + "</td><td>" + pct(d.final_yield) + "</td></tr>\n";
    }
    out += "</table>\n</body>\n</html>\n";
    return out;
}

}  // namespace adda
