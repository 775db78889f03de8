// SPDX-License-Identifier: GPL-2.0-or-later
#include "line/stats_page.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "formats/number_text.h"
#include "formats/printable.h"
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

// The windows of size points in a row of which at least count lie beyond distance from the
// centre on one side: each marks its latest point beyond.
void mark_windows(const std::vector<double>& points, double centre, double distance,
                  std::size_t size, std::size_t count, unsigned bit, std::vector<unsigned>& marks) {
    for (const double side : {1.0, -1.0}) {
        for (std::size_t end = size; end <= points.size(); ++end) {
            std::size_t beyond = 0;
            std::size_t latest = 0;
            for (std::size_t i = end - size; i < end; ++i) {
                if ((points[i] - centre) * side > distance) {
                    ++beyond;
                    latest = i;
                }
            }
            if (beyond >= count) {
                marks[latest] |= bit;
            }
        }
    }
}

// A measurement's Cpk, or "-" and why there is none where a limit would give one.
std::string cpk_shown(const MeasurementStats& m) {
    if (m.cpk) {
        return fixed(*m.cpk, 2);
    }
    if (m.n < kMinCapabilityRuns) {
        return "- (too few runs)";
    }
    if ((m.low || m.high) && m.sd && *m.sd == 0) {
        return "- (no spread)";
    }
    return "-";
}

// The rules a point is tested against, by number: bit r-1 of a point's marks for rule r.
constexpr const char* kRuleNames[kNelsonRules] = {
    "a point more than 3 sigma from the centre line",
    "nine points in a row on one side of the centre line",
    "six points in a row steadily rising or steadily falling",
    "fourteen points in a row alternating up and down",
    "two of three points in a row more than 2 sigma from the centre line, on one side",
    "four of five points in a row more than 1 sigma from the centre line, on one side",
};

// The most points a rule's line under a chart names, and the longest serial or station a
// hover gives.
constexpr std::size_t kListedPoints = 25;
constexpr std::size_t kMaxFieldLength = 64;

// A chart's size in its own units (the page scales it to the screen), and its labels' size.
constexpr double kWidth = 600;
constexpr double kHeight = 240;
constexpr double kChartTop = 12;
constexpr double kChartBottom = 40;  // the run numbers under the frame, and the axis' name
constexpr double kFont = 12;
constexpr double kLabelHeight = 15;
constexpr double kGap = 8;
constexpr double kPad = 6;  // between the frame and the first and last points

// The most a label of this text takes across, in the sans-serif fonts a browser has (DejaVu
// Sans is the widest): a digit 0.64 of the font's size, a capital 0.78 (M and W 1), a point
// 0.32, anything else 0.84; a combining mark (a bar over a letter) nothing.
double text_width(const std::string& text) {
    double ems = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80 || byte == 0xCC || byte == 0xCD) {
            continue;
        }
        if (c == 'M' || c == 'W') {
            ems += 1.0;
        } else if (c >= 'A' && c <= 'Z') {
            ems += 0.78;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
            ems += 0.64;
        } else if (c == '.' || c == ',' || c == ' ') {
            ems += 0.32;
        } else {
            ems += 0.84;
        }
    }
    return ems * kFont;
}

// A step of 1, 2 or 5 times a power of ten that cuts range into about count parts.
double nice_step(double range, double count) {
    const double raw = range / count;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / magnitude;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * magnitude;
}

// A line across the chart: the centre line, a control limit or a limit in force.
struct ChartLine {
    const char* cls;   // "centre", "control" or "limit"
    std::string name;  // "UCL", "X̄", "LSL", ...
    double value;
    std::string text;  // as the label gives it: the value as the text output rounds it
};

// What a chart shows: its points at places 1 to places of its x axis, its lines, and for each
// point its hover, its name in the list of rules broken and the rules it breaks.
struct Chart {
    Chart(const char* kind_, std::string title_, std::string x_name_, std::string y_name_)
        : kind(kind_),
          title(std::move(title_)),
          x_name(std::move(x_name_)),
          y_name(std::move(y_name_)) {}
    const char* kind;
    std::string title;
    std::string x_name;
    std::string y_name;
    std::size_t places = 0;
    std::size_t first = 1;  // the place of the first point
    std::vector<double> points;
    std::vector<std::string> hovers;
    std::vector<std::string> names;
    std::vector<unsigned> marks;
    std::vector<ChartLine> control;  // UCL, centre, LCL
    std::vector<ChartLine> limits;   // USL, LSL
    bool spreads = false;            // a chart of spreads: rule 1 alone, beyond either limit
};

struct Frame {
    double left = 0, right = 0, top = kChartTop, bottom = kHeight - kChartBottom;
    double lo = 0, hi = 1;
    std::size_t places = 1;
    double y(double v) const { return top + (hi - v) / (hi - lo) * (bottom - top); }
    double x(std::size_t place) const {
        return places > 1 ? left + kPad +
                                (right - left - 2 * kPad) * static_cast<double>(place - 1) /
                                    static_cast<double>(places - 1)
                          : (left + right) / 2;
    }
};

// The most characters a value tick's number takes as fixed decimals.
constexpr std::size_t kLongestTick = 12;

// The value axis' ticks over lo..hi, each with its number, at most a dozen.
std::vector<std::pair<double, std::string>> value_ticks(double lo, double hi) {
    const double step = nice_step(hi - lo, 5);
    const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
    std::vector<std::pair<double, std::string>> ticks;
    const double start = std::ceil(lo / step) * step;
    for (int i = 0; i < 12; ++i) {
        double v = start + i * step;
        if (v > hi) {
            break;
        }
        if (std::fabs(v) < step * 1e-6) {
            v = 0;
        }
        ticks.emplace_back(v, fixed(v, decimals));
    }
    // Numbers too long to read at a glance (a limit of 1e+99 beside points near 45 would give
    // a hundred digits, wider than the chart): as many significant digits as tell the ticks
    // apart, in the form the line labels take.
    double largest = 0;
    std::size_t longest = 0;
    for (const auto& [v, text] : ticks) {
        largest = std::max(largest, std::fabs(v));
        longest = std::max(longest, text.size());
    }
    if (longest > kLongestTick && largest > 0) {
        const int digits =
            static_cast<int>(std::floor(std::log10(largest)) - std::floor(std::log10(step))) + 1;
        for (auto& [v, text] : ticks) {
            text = shortest(v, std::clamp(digits, 1, 17));
        }
    }
    return ticks;
}

// The chart's frame: the value range of its points and lines, and the margins its tick numbers
// and its two columns of line labels (control lines, then the limits in force) take.
Frame frame_of(const Chart& c) {
    Frame f;
    double lo = *std::min_element(c.points.begin(), c.points.end());
    double hi = *std::max_element(c.points.begin(), c.points.end());
    for (const std::vector<ChartLine>* lines : {&c.control, &c.limits}) {
        for (const ChartLine& line : *lines) {
            lo = std::min(lo, line.value);
            hi = std::max(hi, line.value);
        }
    }
    // A range too narrow to tell its ends apart is widened around them.
    if (!(hi - lo > std::fabs(lo) * 1e-9)) {
        const double d = lo != 0 ? std::fabs(lo) * 0.05 : 1.0;
        lo -= d;
        hi += d;
    }
    const double pad = (hi - lo) * 0.05;
    f.lo = lo - pad;
    f.hi = hi + pad;
    double ticks = 0;
    for (const auto& tick : value_ticks(f.lo, f.hi)) {
        ticks = std::max(ticks, text_width(tick.second));
    }
    f.left = 4 + kFont + kGap + ticks + kGap;
    const auto column = [](const std::vector<ChartLine>& lines) {
        double w = 0;
        for (const ChartLine& line : lines) {
            w = std::max(w, text_width(line.name + "=" + line.text));
        }
        return w > 0 ? w + kGap : 0.0;
    };
    f.right = kWidth - 4 - column(c.control) - column(c.limits);
    f.places = std::max<std::size_t>(c.places, 1);
    return f;
}

// The axes: the frame, the value ticks with their numbers and grid, the places' ticks with
// their numbers, and the two axes' names.
std::string chart_axes(const Chart& c, const Frame& f) {
    std::string out = "<rect class=\"frame\" x=\"" + px(f.left) + "\" y=\"" + px(f.top) +
                      "\" width=\"" + px(f.right - f.left) + "\" height=\"" + px(f.bottom - f.top) +
                      "\"/>\n";
    for (const auto& [v, text] : value_ticks(f.lo, f.hi)) {
        out += "<line class=\"grid\" x1=\"" + px(f.left - 4) + "\" x2=\"" + px(f.right) +
               "\" y1=\"" + px(f.y(v)) + "\" y2=\"" + px(f.y(v)) +
               "\"/>\n<text class=\"tick value-tick\" x=\"" + px(f.left - kGap) + "\" y=\"" +
               px(f.y(v) + kFont * 0.35) + "\">";
        out += text;
        out += "</text>\n";
    }
    const auto step =
        static_cast<std::size_t>(std::max(1.0, nice_step(static_cast<double>(f.places), 8)));
    std::vector<std::size_t> places = {1};
    for (std::size_t p = step; p <= f.places; p += step) {
        if (p > 1) {
            places.push_back(p);
        }
    }
    for (const std::size_t p : places) {
        out += "<line class=\"tick-mark\" x1=\"" + px(f.x(p)) + "\" x2=\"" + px(f.x(p)) +
               "\" y1=\"" + px(f.bottom) + "\" y2=\"" + px(f.bottom + 4) +
               "\"/>\n<text class=\"tick place-tick\" x=\"" + px(f.x(p)) + "\" y=\"" +
               px(f.bottom + 4 + kFont) + "\">" + std::to_string(p) + "</text>\n";
    }
    out += "<text class=\"axis-name\" x=\"" + px((f.left + f.right) / 2) + "\" y=\"" +
           px(kHeight - 6) + "\">" + html_escaped(c.x_name) + "</text>\n";
    out += "<text class=\"axis-name\" transform=\"translate(" + px(4 + kFont) + " " +
           px((f.top + f.bottom) / 2) + ") rotate(-90)\">" + html_escaped(c.y_name) + "</text>\n";
    return out;
}

// The lines across the chart, and their labels in a column at x, each at its line's height or
// moved just clear of its neighbours; a label moved is tied to its line.
std::string chart_lines(const std::vector<ChartLine>& lines, const Frame& f, double x) {
    std::vector<double> wanted;
    wanted.reserve(lines.size());
    for (const ChartLine& line : lines) {
        wanted.push_back(f.y(line.value));
    }
    const std::vector<double> at = spread_labels(wanted, kLabelHeight, 0, f.bottom);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const ChartLine& line = lines[i];
        out += "<line class=\"" + std::string(line.cls) + "\" data-value=\"" + num(line.value) +
               "\" x1=\"" + px(f.left) + "\" x2=\"" + px(f.right) + "\" y1=\"" + px(wanted[i]) +
               "\" y2=\"" + px(wanted[i]) + "\"/>\n";
        if (std::fabs(at[i] - wanted[i]) > 1 && x < f.right + 2 * kGap) {
            out += "<line class=\"leader\" x1=\"" + px(f.right) + "\" x2=\"" + px(x - 1) +
                   "\" y1=\"" + px(wanted[i]) + "\" y2=\"" + px(at[i]) + "\"/>\n";
        }
        out += "<text class=\"line-label " + std::string(line.cls) + "\" data-line=\"" +
               html_escaped(line.name) + "\" x=\"" + px(x) + "\" y=\"" + px(at[i] + kFont * 0.35) +
               "\">" + html_escaped(line.name + "=" + line.text) + "</text>\n";
    }
    return out;
}

// The rules a point's marks say, as "1 5".
std::string rules_of(unsigned marks, const char* between) {
    std::string rules;
    for (unsigned r = 1; r <= kNelsonRules; ++r) {
        if ((marks & (1U << (r - 1))) != 0) {
            rules += (rules.empty() ? "" : between) + std::to_string(r);
        }
    }
    return rules;
}

// The trace and its points, each with its hover; a point that breaks a rule is marked, with
// the rules' numbers beside it where no other point's numbers are (else in its hover alone).
std::string chart_points(const Chart& c, const Frame& f) {
    std::string path;
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        path += (i == 0 ? "M" : " L") + px(f.x(c.first + i)) + " " + px(f.y(c.points[i]));
    }
    std::string out = "<path class=\"trace\" d=\"" + path + "\"/>\n";
    struct Box {
        double x0, x1, y0, y1;
    };
    std::vector<Box> taken;
    std::string numbers;
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        const std::string rules = rules_of(c.marks[i], " ");
        const double cx = f.x(c.first + i);
        const double cy = f.y(c.points[i]);
        out += "<circle class=\"" + std::string(rules.empty() ? "point" : "point broken") +
               "\" data-index=\"" + std::to_string(i) + "\" data-value=\"" + num(c.points[i]) +
               "\"" + (rules.empty() ? "" : " data-rules=\"" + rules + "\"") + " cx=\"" + px(cx) +
               "\" cy=\"" + px(cy) + "\" r=\"" + (rules.empty() ? "2.5" : "4.5") + "\"><title>" +
               html_escaped(c.hovers[i] + (rules.empty() ? "" : "; breaks rule " + rules)) +
               "</title></circle>\n";
        if (rules.empty()) {
            continue;
        }
        const std::string text = rules_of(c.marks[i], ",");
        const double w = text_width(text);
        for (const double y : {cy - 8, cy + 8 + kFont, cy - 8 - kLabelHeight}) {
            const Box box{cx - w / 2, cx + w / 2, y - kFont, y + 2};
            const bool clear =
                box.y0 >= f.top && box.y1 <= f.bottom && box.x0 >= f.left && box.x1 <= f.right &&
                std::none_of(taken.begin(), taken.end(), [&](const Box& b) {
                    return box.x0 < b.x1 && b.x0 < box.x1 && box.y0 < b.y1 && b.y0 < box.y1;
                });
            if (clear) {
                taken.push_back(box);
                numbers += "<text class=\"rule-mark\" data-index=\"" + std::to_string(i) +
                           "\" x=\"" + px(cx) + "\" y=\"" + px(y) + "\">" + text + "</text>\n";
                break;
            }
        }
    }
    return out + numbers;
}

// One control chart in its frame, its title above it and the list of the rules its points
// break under it.
std::string chart(const Chart& c, const Frame& f) {
    std::string out = "<div class=\"chart-box\">\n<h5>" + html_escaped(c.title) +
                      "</h5>\n<div class=\"plot\"><svg class=\"chart\" data-kind=\"" + c.kind +
                      "\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(static_cast<int>(kWidth)) + "\" height=\"" +
                      std::to_string(static_cast<int>(kHeight)) + "\" viewBox=\"0 0 " + px(kWidth) +
                      " " + px(kHeight) + "\" role=\"img\">\n<title>" + html_escaped(c.title) +
                      "</title>\n";
    out += chart_axes(c, f);
    out += chart_lines(c.control, f, f.right + kGap);
    double controls = 0;
    for (const ChartLine& line : c.control) {
        controls = std::max(controls, text_width(line.name + "=" + line.text));
    }
    out += chart_lines(c.limits, f, f.right + kGap + controls + kGap);
    out += chart_points(c, f) + "</svg></div>\n";
    std::string broken;
    for (unsigned r = 1; r <= kNelsonRules; ++r) {
        std::string points;
        std::size_t listed = 0;
        std::size_t more = 0;
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            if ((c.marks[i] & (1U << (r - 1))) != 0) {
                if (listed++ < kListedPoints) {
                    points += (points.empty() ? "" : ", ") + c.names[i];
                } else {
                    ++more;
                }
            }
        }
        if (more > 0) {
            points += " and " + std::to_string(more) + " more (marked on the chart)";
        }
        if (!points.empty()) {
            broken += "<li data-rule=\"" + std::to_string(r) + "\">Rule " + std::to_string(r) +
                      " (" + (c.spreads ? "a point beyond the control limits" : kRuleNames[r - 1]) +
                      "): " + html_escaped(points) + "</li>\n";
        }
    }
    out += broken.empty() ? "<p class=\"rules\">No point breaks a rule.</p>\n"
                          : "<ul class=\"rules\">\n" + broken + "</ul>\n";
    return out + "</div>\n";
}

// Two charts, one over the other, in frames of the same width, so that a run's two points
// stand one above the other.
std::string chart_pair(const Chart& top, const Chart& bottom) {
    Frame a = frame_of(top);
    Frame b = frame_of(bottom);
    a.left = b.left = std::max(a.left, b.left);
    a.right = b.right = std::min(a.right, b.right);
    return chart(top, a) + chart(bottom, b);
}

// A control line as its label gives it.
ChartLine control_line(const char* cls, const std::string& name, double value) {
    return {cls, name, value, shortest(value, 4)};
}

// The limits in force, as their labels give them: as they were set.
std::vector<ChartLine> limit_lines(const MeasurementStats& m) {
    std::vector<ChartLine> lines;
    if (m.high) {
        lines.push_back({"limit", "USL", *m.high, exact(*m.high)});
    }
    if (m.low) {
        lines.push_back({"limit", "LSL", *m.low, exact(*m.low)});
    }
    return lines;
}

// A serial or a station as a hover gives it: printable, and no longer than a serial may be
// (a store's longer one cut), so that the page keeps its bound.
std::string field(const std::string& text) {
    const std::string shown = printable(text);
    return shown.size() > kMaxFieldLength ? shown.substr(0, kMaxFieldLength) + "..." : shown;
}

// The run of point i as its hover tells it: its place, serial, time and, with station, where.
std::string run_told(const MeasurementStats& m, std::size_t i, bool station) {
    std::string told = "run " + std::to_string(i + 1);
    if (m.point_runs.size() == m.points.size()) {
        const PointRun& run = m.point_runs[i];
        told += ": " + (run.serial.empty() ? std::string("no serial") : field(run.serial)) + ", " +
                utc_text(run.started_unix_ms, false) + " UTC" +
                (!station || run.station.empty() ? "" : ", station " + field(run.station));
    }
    return told;
}

// Point i as the list of rules broken and the moving range's hover name it: its place and
// serial.
std::string run_named(const MeasurementStats& m, std::size_t i) {
    const bool serial = m.point_runs.size() == m.points.size() && !m.point_runs[i].serial.empty();
    return "run " + std::to_string(i + 1) +
           (serial ? " (" + field(m.point_runs[i].serial) + ")" : "");
}

// Rule 1 on a chart of spreads: the points beyond its control limits.
std::vector<unsigned> beyond_limits(const std::vector<double>& points, double lcl, double ucl) {
    std::vector<unsigned> marks;
    marks.reserve(points.size());
    for (const double v : points) {
        marks.push_back(v > ucl || v < lcl ? 1U : 0U);
    }
    return marks;
}

const char* const kMacron = "\xCC\x84";     // a bar over the letter before it
const char* const kDoubleBar = "\xCC\xBF";  // two bars

// The individuals and moving-range charts of a measurement's points, as Minitab's I-MR chart
// draws them.
std::string individuals_charts(const MeasurementStats& m) {
    const double centre = *m.mean;
    const double sigma = *m.sigma_within;
    const std::size_t n = m.points.size();
    const std::string unit = " " + m.unit;
    Chart i{"individuals", "I chart of " + m.name + " (" + m.unit + ")", "run",
            m.name + " (" + m.unit + ")"};
    i.places = n;
    i.points = m.points;
    for (std::size_t k = 0; k < n; ++k) {
        i.hovers.push_back(run_told(m, k, true) + ": " + shortest(m.points[k], 4) + unit);
        i.names.push_back(run_named(m, k));
    }
    i.marks = nelson_rules(m.points, centre, sigma);
    i.control = {control_line("control", "UCL", centre + 3 * sigma),
                 control_line("centre", std::string("X") + kMacron, centre),
                 control_line("control", "LCL", centre - 3 * sigma)};
    i.limits = limit_lines(m);
    Chart mr{"moving-range", "Moving Range chart of " + m.name + " (" + m.unit + ")", "run",
             "moving range (" + m.unit + ")"};
    mr.places = n;
    mr.first = 2;
    for (std::size_t k = 1; k < n; ++k) {
        mr.points.push_back(std::fabs(m.points[k] - m.points[k - 1]));
        mr.hovers.push_back(run_named(m, k) + ": moving range " + shortest(mr.points.back(), 4) +
                            unit + " from run " + std::to_string(k));
        mr.names.push_back(run_named(m, k));
    }
    const double average = sigma * kD2;
    mr.marks = beyond_limits(mr.points, 0, kD4 * average);
    mr.control = {control_line("control", "UCL", kD4 * average),
                  control_line("centre", std::string("MR") + kMacron, average),
                  control_line("control", "LCL", 0)};
    mr.spreads = true;
    return chart_pair(i, mr);
}

// The charts of a measurement of more runs than kChartPoints: batches of k consecutive runs,
// the latest ones; the oldest runs short of a whole batch are not charted. Sigma is the runs'
// own (their moving ranges'), so a batch's mean has sigma / sqrt(k), and its standard
// deviation c4 sigma with sigma sqrt(1 - c4^2) about it.
std::string batch_charts(const MeasurementStats& m) {
    const double centre = *m.mean;
    const double sigma = *m.sigma_within;
    const std::size_t n = m.points.size();
    const std::size_t k = (n + kChartPoints - 1) / kChartPoints;
    const std::size_t skipped = n % k;
    const std::string batch = "batch of " + std::to_string(k) + " runs";
    Chart means{"batch-means",
                "Chart of the means of batches of " + std::to_string(k) + " runs of " + m.name +
                    " (" + m.unit + ")",
                batch, m.name + " (" + m.unit + ")"};
    Chart sds{"batch-sd",
              "Chart of the standard deviations of batches of " + std::to_string(k) + " runs of " +
                  m.name + " (" + m.unit + ")",
              batch, "standard deviation (" + m.unit + ")"};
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
        const double sd = std::sqrt(squares / static_cast<double>(k - 1));
        const std::string name = "batch " + std::to_string(means.points.size() + 1);
        means.points.push_back(mean);
        means.hovers.push_back(name + " (" + run_told(m, first, false) + " to " +
                               run_told(m, first + k - 1, false) + "): mean " + shortest(mean, 4) +
                               " " + m.unit);
        means.names.push_back(name);
        sds.points.push_back(sd);
        sds.hovers.push_back(name + " (runs " + std::to_string(first + 1) + " to " +
                             std::to_string(first + k) + "): standard deviation " +
                             shortest(sd, 4) + " " + m.unit);
        sds.names.push_back(name);
    }
    means.places = sds.places = means.points.size();
    const double s = sigma / std::sqrt(static_cast<double>(k));
    means.marks = nelson_rules(means.points, centre, s);
    means.control = {control_line("control", "UCL", centre + 3 * s),
                     control_line("centre", std::string("X") + kDoubleBar, centre),
                     control_line("control", "LCL", centre - 3 * s)};
    means.limits = limit_lines(m);
    const double c = c4(k);
    const double spread = 3 * std::sqrt(std::max(0.0, 1 - c * c));
    // Below six runs a batch the lower limit is 0, as a standard deviation's least.
    const double lcl = std::max(0.0, c - spread) * sigma;
    sds.spreads = true;
    sds.marks = beyond_limits(sds.points, lcl, (c + spread) * sigma);
    sds.control = {control_line("control", "UCL", (c + spread) * sigma),
                   control_line("centre", std::string("S") + kMacron, c * sigma),
                   control_line("control", "LCL", lcl)};
    return "<p class=\"batches\" data-batch=\"" + std::to_string(k) + "\">" + std::to_string(n) +
           " runs, charted as " + std::to_string(means.points.size()) + " batches of " +
           std::to_string(k) + " consecutive runs: each batch's mean, and its standard deviation" +
           (skipped > 0 ? "; the oldest " + std::to_string(skipped) +
                              " runs, short of a batch, are not charted"
                        : std::string()) +
           ".</p>\n" + chart_pair(means, sds);
}

// What the marks of a chart's points and lines say.
const char* kLegend =
    "<ul class=\"legend\">"
    "<li><svg width=\"24\" height=\"12\" viewBox=\"0 0 24 12\"><path class=\"trace\" "
    "d=\"M0 6 L24 6\"/><circle class=\"point\" cx=\"12\" cy=\"6\" r=\"2.5\"/></svg> a run "
    "(or a batch), in the order the runs started</li>"
    "<li><svg width=\"24\" height=\"12\" viewBox=\"0 0 24 12\"><circle class=\"point broken\" "
    "cx=\"12\" cy=\"6\" r=\"4.5\"/></svg> a point that breaks a rule, with the rule's number "
    "(listed under the chart)</li>"
    "<li><svg width=\"24\" height=\"12\" viewBox=\"0 0 24 12\"><line class=\"centre\" x1=\"0\" "
    "x2=\"24\" y1=\"6\" y2=\"6\"/></svg> centre line</li>"
    "<li><svg width=\"24\" height=\"12\" viewBox=\"0 0 24 12\"><line class=\"control\" "
    "x1=\"0\" x2=\"24\" y1=\"6\" y2=\"6\"/></svg> control limits UCL, LCL (3 sigma)</li>"
    "<li><svg width=\"24\" height=\"12\" viewBox=\"0 0 24 12\"><line class=\"limit\" x1=\"0\" "
    "x2=\"24\" y1=\"6\" y2=\"6\"/></svg> limits in force USL, LSL</li>"
    "</ul>\n";

const char* kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#111}\n"
    "@media (max-width:600px){body{margin:0.5em}table{display:block;overflow-x:auto}}\n"
    "table{border-collapse:collapse;margin:0.5em 0}\n"
    "th,td{border:1px solid #999;padding:2px 8px;text-align:right}\n"
    "h5{margin:0.8em 0 0.2em;font-size:1em}\n"
    ".plot{overflow-x:auto}\n"
    "svg.chart{display:block;width:100%;max-width:760px;height:auto}\n"
    "svg.trend{max-width:100%;height:auto}\n"
    ".chart text{font-size:12px;fill:#111;stroke:none}\n"
    ".frame{fill:none;stroke:#888}\n"
    ".grid{stroke:#e4e4e4}\n"
    ".tick-mark{stroke:#888}\n"
    ".value-tick{text-anchor:end}\n"
    ".place-tick,.axis-name,.rule-mark{text-anchor:middle}\n"
    ".chart text.rule-mark{fill:#b00;font-weight:bold}\n"
    ".centre{stroke:#2a2;stroke-width:1.5}\n"
    ".control{stroke:#b00;stroke-dasharray:6 3}\n"
    ".limit{stroke:#06c;stroke-width:2}\n"
    ".chart text.limit{fill:#06c}\n"
    ".leader{stroke:#888;stroke-width:0.5}\n"
    ".trace{fill:none;stroke:#36c;stroke-width:1}\n"
    ".point{fill:#36c}\n"
    ".broken{fill:#fff;stroke:#b00;stroke-width:2}\n"
    ".legend{list-style:none;padding:0;margin:0.3em 0;font-size:0.9em}\n"
    ".legend li{display:inline-block;margin-right:1.2em}\n"
    ".legend svg{vertical-align:middle}\n"
    ".rules{font-size:0.9em;margin:0.2em 0 0.8em}\n"
    "dt{font-weight:bold}\n"
    "dd{margin:0 0 0.4em 1.5em}\n"
    ".label{font-size:11px}\n"
    ".bar{fill:#6a6}\n";

std::string pct(const std::optional<double>& fraction) {
    return fraction ? fixed(*fraction * 100.0, 1) + " %" : std::string("-");
}

// The individuals and moving-range charts of a measurement's points, or (more than
// kChartPoints) the charts of its batches of consecutive runs.
std::string measurement_charts(const MeasurementStats& m) {
    if (m.points.size() < 2 || !m.mean || !m.sigma_within) {
        return "<p>Too few runs for a control chart.</p>\n";
    }
    return std::string(kLegend) +
           (m.points.size() <= kChartPoints ? individuals_charts(m) : batch_charts(m));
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
               "\" data-cumulative=\"" + num(cumulative[i]) + "\"><td style=\"text-align:left\">" +
               html_escaped(f.check) + "</td><td>" + std::to_string(f.runs) + "</td><td>" +
               std::to_string(f.units) + "</td><td><svg width=\"" +
               std::to_string(static_cast<int>(kBar)) +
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

// The trends' frame in their own units.
constexpr double kLeft = 60;
constexpr double kRight = 20;
constexpr double kTop = 16;
constexpr double kBottom = 24;
constexpr double kTrendWidth = 720;
constexpr double kTrendHeight = 120;

// A trend over the days: each series a line over the days' places, between bottom and top,
// with a reference line where given.
// The trends' series' colours, in turn.
constexpr const char* kTrendColours[] = {"#36c", "#c60", "#393", "#939", "#c33", "#666"};

// A trend's heading on the page: its title, and each series' name in its colour.
std::string trend_heading(const std::string& title, const std::vector<std::string>& names) {
    std::string out = "<p class=\"trend-title\"><b>" + html_escaped(title) + "</b>";
    for (std::size_t i = 0; i < names.size() && names.size() > 1; ++i) {
        out += std::string(" <span style=\"color:") + kTrendColours[i % std::size(kTrendColours)] +
               "\">&#9644; " + html_escaped(names[i]) + "</span>";
    }
    return out + "</p>\n";
}

std::string trend_chart(
    const char* kind, const std::string& title, const std::vector<std::string>& days,
    const std::vector<std::pair<std::string, std::vector<std::optional<double>>>>& series,
    double bottom, double top, std::optional<double> reference) {
    const auto y = [&](double v) {
        const double clamped = std::clamp(v, bottom, top);
        return kTop + (top - clamped) / (top - bottom) * (kTrendHeight - kTop - kBottom);
    };
    const double step =
        days.size() > 1 ? (kTrendWidth - kLeft - kRight) / static_cast<double>(days.size() - 1) : 0;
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
    // The first and the last day under the frame's ends.
    const double under = kTrendHeight - kBottom + 14;
    out += "<text class=\"label\" x=\"" + px(kLeft) + "\" y=\"" + px(under) + "\">" +
           html_escaped(days.front()) + "</text>\n<text class=\"label\" text-anchor=\"end\" x=\"" +
           px(kTrendWidth - kRight) + "\" y=\"" + px(under) + "\">" + html_escaped(days.back()) +
           "</text>\n";
    if (reference) {
        out += "<line class=\"control\" x1=\"" + px(kLeft) + "\" x2=\"" + px(kTrendWidth - kRight) +
               "\" y1=\"" + px(y(*reference)) + "\" y2=\"" + px(y(*reference)) + "\"/>\n";
    }
    for (std::size_t k = 0; k < series.size(); ++k) {
        const auto& [name, values] = series[k];
        std::string path;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i]) {
                path += (path.empty() ? "M" : " L") + px(kLeft + step * static_cast<double>(i)) +
                        " " + px(y(*values[i]));
            }
        }
        if (!path.empty()) {
            out += "<path class=\"trace\" style=\"stroke:" +
                   std::string(kTrendColours[k % std::size(kTrendColours)]) + "\" data-series=\"" +
                   html_escaped(name) + "\" d=\"" + path + "\"><title>" + html_escaped(name) +
                   "</title></path>\n";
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
        std::vector<std::string> labels;
        std::vector<std::optional<double>> yields;
        labels.reserve(days.size());
        yields.reserve(days.size());
        for (const DayYield& d : days) {
            labels.push_back(d.day);
            yields.push_back(d.first_pass_yield ? std::optional(*d.first_pass_yield * 100.0)
                                                : std::nullopt);
        }
        const std::string yield_title = "First-pass yield by day (%)";
        out += trend_heading(yield_title, {}) + trend_chart("first-pass-yield", yield_title, labels,
                                                            {{"first-pass yield", yields}}, 0, 100,
                                                            std::nullopt);
        std::vector<std::pair<std::string, std::vector<std::optional<double>>>> series;
        double top = 2;
        bool any = false;
        for (const std::string& name : names) {
            std::vector<std::optional<double>> values;
            for (const DayYield& d : days) {
                values.push_back(cpk_of(d, name));
                top = std::max(top, values.back().value_or(0.0));
                any = any || values.back().has_value();
            }
            series.emplace_back(name, std::move(values));
        }
        const std::string cpk_title = "Cpk by day (the dashed line: " + exact(kCapableCpk) + ")";
        out +=
            any ? trend_heading(cpk_title, names) + trend_chart("cpk", cpk_title, labels, series, 0,
                                                                std::min(top, 10.0), kCapableCpk)
                : "<p class=\"trend-title\">No day holds the " +
                      std::to_string(kMinCapabilityRuns) + " runs a Cpk needs.</p>\n";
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
                   (m.ppk ? fixed(*m.ppk, 2) : std::string("-")) + "</h4>\n";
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

// The figures' definitions, stated once for the whole page.
std::string definitions() {
    std::string out =
        "<section class=\"definitions\">\n<h2>Definitions</h2>\n<dl>\n"
        "<dt>Unit</dt><dd>A serial of a part. A run still running, or still waiting in an "
        "outbox (with no attempt number yet), is in no yield.</dd>\n"
        "<dt>Pass</dt><dd>The verdict pass (a marginal pass is a pass).</dd>\n"
        "<dt>First-pass yield</dt><dd>Of the selected units, the share whose first attempt ever "
        "(attempt 1, wherever it falls, even before the selection's window) passed.</dd>\n"
        "<dt>Final yield</dt><dd>Of the selected units, the share whose last selected attempt "
        "passed.</dd>\n"
        "<dt>Yield by day</dt><dd>The first-pass yield of the units first tested (attempt 1) "
        "that day (UTC).</dd>\n"
        "<dt>Cpk, Ppk</dt><dd>The distance from the mean to the nearer limit in force, in "
        "three sigma: for Cpk sigma within (the average moving range over 1.128), for Ppk the "
        "overall standard deviation; none below 30 runs.</dd>\n"
        "<dt>I and MR charts</dt><dd>Each run's mean in the order the runs started (I), and "
        "the moving range between consecutive runs (MR). The I chart's control limits are 3 "
        "sigma within from its centre line, the mean; the MR chart's upper one is 3.267 times "
        "the average moving range, its lower one 0. Beyond 250 runs, batches of consecutive "
        "runs are charted: each batch's mean and its standard deviation.</dd>\n"
        "<dt>Rules</dt><dd>The I chart's points (and the batches' means) are tested against "
        "the Nelson rules below; the MR chart's (and the batches' standard deviations) against "
        "rule 1 alone, a point beyond its control limits.<ol class=\"rule-names\">";
    for (const char* rule : kRuleNames) {
        out += "<li>" + std::string(rule) + "</li>";
    }
    return out + "</ol></dd>\n</dl>\n</section>\n";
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
    // Two of three beyond 2 sigma, four of five beyond 1 sigma, on one side: each window that
    // holds them marks its latest point beyond.
    if (sigma > 0) {
        mark_windows(points, centre, 2 * sigma, 3, 2, 16U, marks);
        mark_windows(points, centre, sigma, 5, 4, 32U, marks);
    }
    return marks;
}

std::vector<double> spread_labels(const std::vector<double>& wanted, double height, double top,
                                  double bottom) {
    const std::size_t n = wanted.size();
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return wanted[a] < wanted[b]; });
    bottom = std::max(bottom, top + height * static_cast<double>(n));
    std::vector<double> at(n);
    // Down from the top, each clear of the one above; then up from the bottom, each clear of
    // the one below: a label moves only as far as its neighbours push it.
    for (std::size_t k = 0; k < n; ++k) {
        const double wish = std::clamp(wanted[order[k]], top + height / 2, bottom - height / 2);
        at[order[k]] = k == 0 ? wish : std::max(wish, at[order[k - 1]] + height);
    }
    for (std::size_t k = n; k-- > 0;) {
        const double limit = k + 1 == n ? bottom - height / 2 : at[order[k + 1]] - height;
        at[order[k]] = std::min(at[order[k]], limit);
    }
    return at;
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
    return out + definitions() + "</body>\n</html>\n";
}

}  // namespace adda
