// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "adda_test/adda_test.h"
#include "formats/command_line.h"
#include "formats/io_base_text.h"
#include "formats/number_text.h"
#include "formats/printable.h"
#include "formats/record_lines.h"
#include "unattended/report_markup.h"
#include "unattended/run_outcome.h"
#include "unattended/run_report.h"

namespace adda {

namespace {

// Pieces one after the other, with no string made for each step between them.
void append(std::string& out, std::initializer_list<std::string_view> pieces) {
    // The views may point at temporaries such as the result of px(): those live until the whole
    // call expression ends, so they are still there while the pieces are copied. Don't keep a view
    // beyond this loop.
    for (const std::string_view piece : pieces) {
        out += piece;
    }
}

// Coordinates with one decimal: a tenth of a pixel is finer than any screen shows.
std::string px(double value) {
    return fixed(value, 1);
}

// Values as drawn: ten significant digits are finer than any chart shows.
std::string drawn(double value) {
    return shortest(value, 10);
}

}  // namespace

// The marginal flag counts for a Pass only, turning green to amber; Fail and Error share the red,
// and Incomplete falls through to the grey at the end.
const char* verdict_colour(Verdict verdict, bool marginal) {
    switch (verdict) {
        case Verdict::Pass: return marginal ? "#8a5a00" : "#1a7f37";
        case Verdict::Fail:
        case Verdict::Error: return "#c62828";
        case Verdict::Incomplete: break;
    }
    return "#5c5c5c";
}

namespace {

// The word is an owned string because "PASS (marginal)" is put together at run time; the colour
// points at a string literal and needs no owner.
struct Look {
    std::string word;
    const char* colour;
};

// The order of the tests matters. A run that has only started has no verdict to show yet, and a
// missing card is told as such instead of by its verdict, so both are answered before the outcome
// is looked at.
Look verdict_look(const RunResult& result, const RunOutcome& outcome, bool started) {
    if (started) {
        return {"RUNNING", "#0a58ca"};
    }
    if (!result.card_found) {
        return {"NO CARD", "#5c5c5c"};
    }
    const std::string heading = verdict_heading(outcome.verdict);
    const bool marginal = outcome.verdict == Verdict::Pass && !outcome.marginal.empty();
    return {marginal ? heading + " (marginal)" : heading,
            verdict_colour(outcome.verdict, marginal)};
}

// Tick marks at 1, 2 or 5 times a power of ten, four to eight over the span.
std::vector<double> ticks(double lo, double hi) {
    std::vector<double> out;
    const double span = hi - lo;
    // Written as a negation so that a NaN span is refused too. A span of zero or less would give
    // log10 nothing it can work with, so the caller gets no ticks at all.
    if (!(span > 0) || !std::isfinite(span)) {
        return out;
    }
    // The smallest step that leaves at most eight intervals. For 0 to 100 raw is 12.5 and power is
    // 10; the loop rejects 10 and takes 20, which gives the ticks 0, 20, 40, 60, 80 and 100.
    const double raw = span / 8;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = power;
    // The last factor, 10, catches a raw step above 5 times the power: for 6, the steps 1, 2 and 5
    // are too small and 10 is taken.
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * power;
        if (step >= raw) {
            break;
        }
    }
    // The first tick as a whole number of steps, at or above lo. Each tick is then a product of
    // its own, so rounding errors don't add up from one tick to the next.
    const double first = std::ceil(lo / step);
    // The small allowance keeps a tick that belongs exactly on hi but comes out a hair above it.
    // The cap of 50 ends the loop whatever the numbers are.
    for (int i = 0; (first + i) * step <= hi + step * 1e-9 && i < 50; ++i) {
        const double t = (first + i) * step;
        // A value that is zero but for rounding becomes a plain 0, so that its label doesn't show
        // a tiny remainder.
        out.push_back(std::abs(t) < step * 1e-9 ? 0.0 : t);
    }
    return out;
}

// A straight-line map from values to pixels. from_px may be the larger pixel, as on the value
// axis, where higher values lie further up and so have a smaller y. lo and hi must differ, or at()
// divides by zero. With 0 to 100 mapped to 72 to 940, at(50) is 506.
struct Axis {
    double lo;
    double hi;
    double from_px;  // the pixel of lo
    double to_px;    // the pixel of hi
    double at(double value) const { return from_px + (value - lo) / (hi - lo) * (to_px - from_px); }
};

// The size of a chart and its margins, in pixels: the plot itself runs from x 72 to 940 and from y
// 16 to 256, and the margins hold the tick labels and the names of the axes.
constexpr double kWidth = 960;
constexpr double kHeight = 300;
constexpr double kLeft = 72;
constexpr double kRight = 20;
constexpr double kTop = 16;
constexpr double kBottom = 44;

// What one chart is drawn from. The last three members are references, so the readings and both
// ranges must outlive the Series; check_chart keeps them in place until the chart's text is made.
struct Series {
    const char* id;     // the check's name: "humidity", "voltage"
    const char* title;  // the check's title: "Humidity"
    const char* unit;   // the unit of its quantity
    int decimals;       // as the value line shows it
    double least_span;  // the smallest span of the value axis
    const BucketSeries& data;
    const std::optional<RangeLimit>& limit;
    const std::optional<RangeLimit>& warn;
};

// The value axis: the readings and every bound in force, so that the room between the readings
// and their limits shows, however far the limits are.
Axis value_axis(const Series& s) {
    // Left unset at first, so the first value found is taken as it is and no made-up starting
    // number can stretch the axis.
    std::optional<double> lo;
    std::optional<double> hi;
    for (const ChartBucket& b : s.data.buckets()) {
        lo = lo ? std::min(*lo, b.min) : b.min;
        hi = hi ? std::max(*hi, b.max) : b.max;
    }
    std::vector<double> bounds;
    // Either range may be absent, and a range may have one side only, so each side is tested
    // before it is read.
    for (const std::optional<RangeLimit>* range : {&s.limit, &s.warn}) {
        if (*range && (*range)->lo) {
            bounds.push_back(*(*range)->lo);
        }
        if (*range && (*range)->hi) {
            bounds.push_back(*(*range)->hi);
        }
    }
    for (const double b : bounds) {
        lo = lo ? std::min(*lo, b) : b;
        hi = hi ? std::max(*hi, b) : b;
    }
    // Neither a reading nor a bound: the axis runs from 0 to the least span. lo and hi are always
    // set together, so testing one is enough.
    if (!lo) {
        lo = 0;
        hi = s.least_span;
    }
    double span = *hi - *lo;
    // A narrow span is widened evenly about its middle, so that tiny changes don't fill the chart.
    // Readings all at 5 with a least span of 0.02 give 4.99 to 5.01; this also keeps lo and hi
    // apart for Axis::at.
    if (span < s.least_span) {
        const double mid = (*lo + *hi) / 2;
        lo = mid - s.least_span / 2;
        hi = mid + s.least_span / 2;
        span = s.least_span;
    }
    // Eight per cent of room at each end keeps the extremes and the bounds off the frame: 4.99 to
    // 5.01 becomes 4.9884 to 5.0116. The bottom pixel comes first because lo belongs there.
    return Axis{*lo - span * 0.08, *hi + span * 0.08, kHeight - kBottom, kTop};
}

struct TimeAxis {
    Axis axis;
    double scale;      // seconds per unit shown
    const char* unit;  // "s", "min", "h"
};

// Runs from 0 to the end of the last bucket, but at least to one second, so that an empty or very
// short run still has a span to divide by. The axis itself stays in seconds; scale and unit change
// the labels only.
TimeAxis time_axis(const BucketSeries& data) {
    double end = data.buckets().empty() ? 0 : data.buckets().back().last_s;
    end = std::max(end, 1.0);
    TimeAxis t{Axis{0, end, kLeft, kWidth - kRight}, 1, "s"};
    // Both thresholds are strict: 120 s is still labelled in seconds and 7200 s still in minutes,
    // while anything longer than 7200 s is labelled in hours.
    if (end > 2 * 3600) {
        t.scale = 3600;
        t.unit = "h";
    } else if (end > 120) {
        t.scale = 60;
        t.unit = "min";
    }
    return t;
}

constexpr double kPlotTop = kTop;
constexpr double kPlotBottom = kHeight - kBottom;

// Keeps a pixel inside the plot's height, 16 to 256. y grows downwards, so the top is the smaller
// number, and std::clamp needs the smaller bound first.
double clamp_to_plot(double pixel) {
    return std::clamp(pixel, kPlotTop, kPlotBottom);
}

// The bands: beyond a limit, and (lighter) between a marginal bound and its limit.
std::string chart_bands(const Series& s, const Axis& y, const Axis& x) {
    std::string out;
    const double top = kPlotTop;
    const double bottom = kPlotBottom;
    // Draws one band across the full width of the plot. The two pixels may come in either order,
    // since they are sorted before use, and a part beyond the frame is cut off.
    const auto band = [&](const char* cls, const char* side, double value, double from_px,
                          double to_px) {
        const double a = clamp_to_plot(std::min(from_px, to_px));
        const double b = clamp_to_plot(std::max(from_px, to_px));
        // No height is left when both edges meet, for example when a marginal bound equals its
        // limit; no empty rectangle is written then.
        if (b - a <= 0) {
            return;
        }
        append(out, {"<rect class=\"", cls, "\" data-side=\"", side, "\" data-value=\"",
                     drawn(value), "\" x=\"", px(kLeft), "\" y=\"", px(a), "\" width=\"",
                     px(x.to_px - kLeft), "\" height=\"", px(b - a), "\"/>\n"});
    };
    // Beyond an upper limit everything up to the frame's top is shaded; below a lower one,
    // everything down to its bottom.
    if (s.limit && s.limit->hi) {
        band("limit", "above", *s.limit->hi, top, y.at(*s.limit->hi));
    }
    if (s.limit && s.limit->lo) {
        band("limit", "below", *s.limit->lo, y.at(*s.limit->lo), bottom);
    }
    // The marginal band stops at the limit on the same side, or runs to the frame when that side
    // has none. With an upper limit of 60 and a marginal bound of 55 it covers 55 to 60, and the
    // limit's band starts at 60.
    if (s.warn && s.warn->hi) {
        band("marginal", "above", *s.warn->hi, s.limit && s.limit->hi ? y.at(*s.limit->hi) : top,
             y.at(*s.warn->hi));
    }
    if (s.warn && s.warn->lo) {
        band("marginal", "below", *s.warn->lo, y.at(*s.warn->lo),
             s.limit && s.limit->lo ? y.at(*s.limit->lo) : bottom);
    }
    return out;
}

// The axes: value ticks with grid lines, time ticks, and the axes' names.
std::string chart_axes(const Series& s, const Axis& y, const TimeAxis& time) {
    const Axis& x = time.axis;
    const double top = kPlotTop;
    const double bottom = kPlotBottom;
    std::string out;
    for (const double v : ticks(y.lo, y.hi)) {
        const std::string at = px(y.at(v));
        // The label is set 6 pixels left of the plot, and 4 lower than its line because y gives
        // the text's baseline. Rounding to six decimals keeps the rounding error of a tick's
        // product out of the label.
        append(out, {"<line class=\"grid\" x1=\"", px(kLeft), "\" y1=\"", at, "\" x2=\"",
                     px(x.to_px), "\" y2=\"", at, "\"/><text class=\"tick\" x=\"", px(kLeft - 6),
                     "\" y=\"", px(y.at(v) + 4), "\" text-anchor=\"end\">",
                     drawn(std::round(v * 1e6) / 1e6), "</text>\n"});
    }
    // The ticks are chosen in the unit shown, so that they fall on round minutes or hours, and
    // multiplied back to seconds to be placed. A run of 10800 s is 3 h long with a tick each 0.5
    // h, the first after zero placed at 1800 s.
    for (const double t : ticks(x.lo / time.scale, x.hi / time.scale)) {
        const double at = x.at(t * time.scale);
        append(out, {"<line class=\"tick-mark\" x1=\"", px(at), "\" y1=\"", px(bottom), "\" x2=\"",
                     px(at), "\" y2=\"", px(bottom + 5), "\"/><text class=\"tick\" x=\"", px(at),
                     "\" y=\"", px(bottom + 18), "\" text-anchor=\"middle\">",
                     drawn(std::round(t * 1e6) / 1e6), "</text>\n"});
    }
    out += "<text class=\"axis-name\" x=\"" + px((kLeft + x.to_px) / 2) + "\" y=\"" +
           px(kHeight - 6) + "\" text-anchor=\"middle\">time since the first reading (" +
           time.unit + ")</text>\n";
    // The text is turned about its own anchor point, x 14 at half the plot's height, so it reads
    // upwards and stays centred beside the axis.
    out += "<text class=\"axis-name\" x=\"14\" y=\"" + px((top + bottom) / 2) +
           "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " + px((top + bottom) / 2) +
           ")\">" + html_escaped(s.unit) + "</text>\n";
    return out;
}

// The readings: each bucket as its lowest and its highest value, so that no spike is lost.
std::string chart_line(const Series& s, const Axis& y, const Axis& x) {
    const std::vector<ChartBucket>& buckets = s.data.buckets();
    // With no points a line would show nothing, so the plot says so in words at its centre. The
    // axes and bands are drawn all the same.
    if (buckets.empty()) {
        return "<text class=\"empty\" x=\"" + px((kLeft + x.to_px) / 2) + "\" y=\"" +
               px((kPlotTop + kPlotBottom) / 2) + "\" text-anchor=\"middle\">no readings</text>\n";
    }
    std::string out = "<polyline class=\"data\" data-buckets=\"" + std::to_string(buckets.size()) +
                      "\" points=\"";
    bool first = true;
    for (const ChartBucket& b : buckets) {
        // A bucket stands at the middle of its own first and last reading; chart_marks uses the
        // same middle, so a mark falls on the line.
        const std::string at = px(x.at((b.first_s + b.last_s) / 2));
        append(out, {first ? "" : " ", at, ",", px(y.at(b.min))});
        // The second point has the same x, which makes an upright stroke from the lowest to the
        // highest value. When both are equal, as with a single reading, one point is enough.
        if (b.max != b.min) {
            append(out, {" ", at, ",", px(y.at(b.max))});
        }
        first = false;
    }
    out += "\"/>\n";
    return out;
}

// Each reading outside a limit, one mark per bucket and side, at the bucket's extreme.
std::string chart_marks(const Series& s, const Axis& y, const Axis& x) {
    std::string out;
    for (const ChartBucket& b : s.data.buckets()) {
        const double at = x.at((b.first_s + b.last_s) / 2);
        // One circle stands for all the bucket's readings on that side: its hover text gives their
        // count and the value furthest out. Three readings above a limit in one bucket make one
        // mark that says "3 readings above the limit".
        const auto mark = [&](const char* side, std::uint64_t readings, double value) {
            const std::string count = std::to_string(readings);
            append(out,
                   {"<circle class=\"out\" data-side=\"", side, "\" data-readings=\"", count,
                    "\" data-value=\"", drawn(value), "\" cx=\"", px(at), "\" cy=\"",
                    px(clamp_to_plot(y.at(value))), "\" r=\"4\"><title>", count,
                    readings == 1 ? " reading " : " readings ", side, " the limit, ",
                    fixed(value, s.decimals), " ", html_escaped(s.unit), "</title></circle>\n"});
        };
        // A bucket can have readings outside on both sides and then gets two marks, the lower at
        // its minimum and the upper at its maximum.
        if (b.below > 0) {
            mark("below", b.below, b.min);
        }
        if (b.above > 0) {
            mark("above", b.above, b.max);
        }
    }
    return out;
}

// Draws one check's chart as a complete svg element. The value axis is worked out here for this
// check alone, while the time axis is handed in, so that charts can share it. ids goes before the
// element's id, to keep ids apart when a page holds several runs.
std::string chart(const Series& s, const TimeAxis& time, const std::string& ids) {
    const Axis y = value_axis(s);
    const Axis& x = time.axis;
    const double top = kPlotTop;
    const double bottom = kPlotBottom;
    std::string out;
    // The data attributes give the plot's edges in pixels along with the values that belong to
    // them: data-low lies at data-bottom, data-high at data-top, and data-end, in seconds, at
    // data-right. That is enough to turn a pixel back into a value.
    out += "<svg class=\"chart\" id=\"" + ids + s.id + "-chart\" role=\"img\" width=\"" +
           fixed(kWidth, 0) + "\" height=\"" + fixed(kHeight, 0) + "\" viewBox=\"0 0 " +
           px(kWidth) + " " + px(kHeight) + "\" data-top=\"" + px(top) + "\" data-bottom=\"" +
           px(bottom) + "\" data-left=\"" + px(kLeft) + "\" data-right=\"" + px(kWidth - kRight) +
           "\" data-low=\"" + drawn(y.lo) + "\" data-high=\"" + drawn(y.hi) + "\" data-end=\"" +
           drawn(x.hi) + "\">\n";
    out += "<title>" + std::string(s.title) + " (" + s.unit + ") against time</title>\n";
    out += "<rect class=\"plot\" x=\"" + px(kLeft) + "\" y=\"" + px(top) + "\" width=\"" +
           px(x.to_px - kLeft) + "\" height=\"" + px(bottom - top) + "\"/>\n";
    // SVG paints in the order written, so the order here is the layering: the bands over the plain
    // plot, then the grid, the readings' line and, on top, the marks. Drawn later, the bands would
    // cover the line.
    out += chart_bands(s, y, x);
    out += chart_axes(s, y, time);
    out += chart_line(s, y, x);
    out += chart_marks(s, y, x);
    out += "</svg>\n";
    return out;
}

// "30 to 60 %RH", "at most 60 %RH", from a measurement's bounds as drawn; "none" without one.
std::string bound_words(const std::optional<double>& low, const std::optional<double>& high,
                        const std::string& unit) {
    if (!low && !high) {
        return "none";
    }
    // A measurement has numbers but no text as given, so the texts are made here to let
    // range_words phrase the range. A missing side gets an empty text.
    const RangeLimit range{low, high, low ? drawn(*low) : "", high ? drawn(*high) : ""};
    return range_words(range, unit.c_str());
}

// The same colours as verdict_colour gives, so a check's row matches the verdict box it leads to;
// a check that was not made is grey.
const char* outcome_colour(Outcome outcome) {
    switch (outcome) {
        case Outcome::Fail: return "#c62828";
        case Outcome::Marginal: return "#8a5a00";
        case Outcome::Pass: return "#1a7f37";
        case Outcome::NotChecked: break;
    }
    return "#5c5c5c";
}

// The words of an outcome; never the verdict's word, which the page shows once.
const char* outcome_words(Outcome outcome) {
    switch (outcome) {
        case Outcome::Fail: return "failed";
        case Outcome::Marginal: return "passed, marginal";
        case Outcome::Pass: return "passed";
        case Outcome::NotChecked: break;
    }
    return outcome_word(outcome);
}

// The noise of the run as a bar against its limit and band: the one check with no chart over
// time, since it is a figure of all the readings together.
std::string noise_picture(const Measurement& m, const std::string& ids) {
    constexpr double width = 600;
    constexpr double height = 64;
    constexpr double left = 20;
    constexpr double right = 20;
    // A missing limit or value counts as 0 in the arithmetic; whether there was a value is asked
    // of m.value again below.
    const double limit = m.high.value_or(0);
    const double value = m.value.value_or(0);
    // A quarter of room beyond the largest figure, so there is always space to the right of the
    // limit. The 1.0 keeps the axis from having no length when all figures are 0. With a limit of
    // 40, a noise of 30 and no band, the axis ends at 50 and the limit lies at x 468.
    const double most = std::max({limit, value, m.warn_high.value_or(0), 1.0}) * 1.25;
    const Axis x{0, most, left, width - right};
    std::string out;
    // data-value is left empty when nothing was measured, so that it can't be taken for a noise of
    // 0.
    append(out, {"<svg class=\"chart\" id=\"",
                 ids,
                 "noise-chart\" role=\"img\" width=\"",
                 fixed(width, 0),
                 "\" height=\"",
                 fixed(height, 0),
                 "\" viewBox=\"0 0 ",
                 px(width),
                 " ",
                 px(height),
                 "\" data-left=\"",
                 px(left),
                 "\" data-right=\"",
                 px(width - right),
                 "\" data-high=\"",
                 drawn(most),
                 "\" data-value=\"",
                 m.value ? drawn(value) : std::string(),
                 "\" data-limit=\"",
                 drawn(limit),
                 "\">\n<title>The noise (peak-to-peak, counts) against its limit</title>\n"});
    append(out, {"<rect class=\"plot\" x=\"", px(left), "\" y=\"8\" width=\"",
                 px(width - left - right), "\" height=\"28\"/>\n"});
    // The marginal part runs from its bound to the limit, where the limit's own rectangle takes
    // over.
    if (m.warn_high) {
        append(out, {"<rect class=\"marginal\" data-side=\"above\" data-value=\"",
                     drawn(*m.warn_high), "\" x=\"", px(x.at(*m.warn_high)), "\" y=\"8\" width=\"",
                     px(x.at(limit) - x.at(*m.warn_high)), "\" height=\"28\"/>\n"});
    }
    append(out, {"<rect class=\"limit\" data-side=\"above\" data-value=\"", drawn(limit), "\" x=\"",
                 px(x.at(limit)), "\" y=\"8\" width=\"", px(x.to_px - x.at(limit)),
                 "\" height=\"28\"/>\n"});
    // Drawn last and thinner, 16 pixels within the strip's 28, so that the limit and the band stay
    // visible above and below the bar.
    if (m.value) {
        append(out, {"<rect class=\"noise-bar\" x=\"", px(left), "\" y=\"14\" width=\"",
                     px(x.at(value) - left), "\" height=\"16\"/>\n"});
    }
    append(out, {"<text class=\"tick\" x=\"", px(x.at(limit)),
                 "\" y=\"52\" text-anchor=\"middle\">", "limit ", drawn(limit), "</text>\n"});
    append(out, {"<text class=\"tick\" x=\"", px(left), "\" y=\"52\">0</text>\n"});
    out += "</svg>\n";
    return out;
}

// "2026-12-23 22:05:03 CET (2026-12-23T21:05:03.123Z)".
std::string both_times(std::int64_t unix_ms) {
    return local_time_text(unix_ms) + " (" + utc_text(unix_ms, true) + ")";
}

// The page's style, in its head (and in a batch's page of several).
constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#111;background:#fff}\n"
    "h1{margin:0 0 .4em 0}\n"
    ".verdict{display:inline-block;padding:.2em .6em;border:3px solid;"
    "border-radius:.3em;font-weight:bold}\n"
    "table{border-collapse:collapse;margin:.6em 0}\n"
    "th,td{padding:.2em .7em;text-align:left;border-bottom:1px solid #ccc}\n"
    "td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}\n"
    "td.t{white-space:nowrap}\n"
    "svg.chart{display:block;margin:.4em 0 1.2em 0;max-width:100%;height:auto}\n"
    ".plot{fill:#fff;stroke:#444}\n"
    ".limit{fill:#f2b8b5}\n"
    ".marginal{fill:#fbe7b5}\n"
    ".grid{stroke:#e4e4e4}\n"
    ".tick-mark{stroke:#444}\n"
    ".tick,.axis-name,.empty{font-size:12px;fill:#333}\n"
    ".data{fill:none;stroke:#1f4e9c;stroke-width:1.2}\n"
    ".out{fill:#c62828;stroke:#fff;stroke-width:1}\n"
    ".noise-bar{fill:#1f4e9c}\n"
    ".key span{display:inline-block;width:1.4em;height:.8em;margin:0 .3em 0 1em;"
    "border:1px solid #888}\n";

// The page's head: its title names the verdict and the card or the record.
std::string page_head(const RunResult& result, const Look& look) {
    std::string out;
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += "<title>" + html_escaped(result.program) + ": " + look.word;
    // A record is named by its record text and a live run by its card's slot; a simulated card is
    // told in either case. Both names are escaped, while look.word goes in as it is because it
    // comes from fixed words.
    out += result.from_record() ? " (record " + html_escaped(result.record) +
                                      (result.simulated ? ", simulated card)" : ")")
                                : std::string(result.simulated ? " (simulated card " : " (card ") +
                                      html_escaped(result.card.slot) + ")";
    out += "</title>\n<style>\n" + std::string(kStyle) + "</style>\n</head>\n<body>\n";
    return out;
}

// The verdict's word in its box alone, and a line below it that says what it rests on.
std::string verdict_section(const RunResult& result, const RunOutcome& outcome, const Look& look,
                            const std::string& ids, bool started) {
    std::string out;
    out += "<p><span class=\"verdict\" id=\"" + ids +
           "verdict\" style=\"color:" + std::string(look.colour) + ";border-color:" + look.colour +
           "\">" + look.word + "</span></p>\n";
    // The cases are taken in the same order as in verdict_look, so that the sentence fits the word
    // in the box. A Pass gets words of its own; the other verdicts use the outcome's line.
    std::string said;
    if (started) {
        said = "The run has begun; this page is replaced when it ends.";
    } else if (!result.card_found) {
        said = CARD_NOT_FOUND;
    } else if (outcome.verdict == Verdict::Pass) {
        said = outcome.marginal_text.empty() ? "Every check was met."
                                             : "Marginal: " + outcome.marginal_text;
    } else {
        said = outcome.line;
    }
    // Escaped as a whole, since the line can hold error text and messages from the run.
    out += "<p id=\"" + ids + "verdict-line\">" + html_escaped(said) + "</p>\n";
    return out;
}

// What was measured against what, and how each came out; the noise's bar after the table.
std::string checks_section(const RunOutcome& outcome, const std::string& ids) {
    std::string out = "<h2>Checks</h2>\n<table id=\"" + ids +
                      "checks\">\n<tr><th>check</th><th>value (worst case)</th>"
                      "<th>limit</th><th>marginal band</th><th>outcome</th></tr>\n";
    for (const Measurement& m : outcome.measurements) {
        const int decimals = quantity_row(m.check->quantity).decimals;
        // One side is enough for a band; bound_words then phrases just that side.
        const bool band = m.warn_low || m.warn_high;
        // The row's data-outcome holds the plain outcome_word, while the last cell shows the
        // longer outcome_words, so the wording for readers can change without touching the
        // attribute. A check without a value shows a dash.
        append(out,
               {"<tr data-check=\"", m.name, "\" data-outcome=\"", outcome_word(m.outcome),
                "\"><th>", m.check->check_title, "</th><td class=\"n\">",
                m.value ? fixed(*m.value, decimals) + " " + html_escaped(m.unit) : std::string("-"),
                "</td><td>", html_escaped(bound_words(m.low, m.high, m.unit)), "</td><td>",
                band ? html_escaped(bound_words(m.warn_low, m.warn_high, m.unit))
                     : std::string("none"),
                "</td><td style=\"color:", outcome_colour(m.outcome), ";font-weight:bold\">",
                outcome_words(m.outcome), "</td></tr>\n"});
    }
    out += "</table>\n";
    // A span has no chart over time, since it is a figure of all the readings together.
    for (const Measurement& m : outcome.measurements) {
        if (m.check->form == LimitForm::Span) {
            out += "<h2>" + std::string(m.check->title) + " (" + html_escaped(m.unit) + ")</h2>\n" +
                   noise_picture(m, ids);
        }
    }
    return out;
}

// The card or the record, the unit, the program, the times, the readings and the limits.
std::string facts_section(const RunResult& result, const RunOutcome& outcome,
                          const std::string& ids, const RunLimits& limits, bool started) {
    std::string out = "<h2>Run</h2>\n<table id=\"" + ids + "facts\">\n";
    // Adds one row. The value is escaped but the name is not, so names must be fixed text without
    // markup.
    const auto fact = [&](const char* name, const std::string& value) {
        out += "<tr><th>" + std::string(name) + "</th><td>" + html_escaped(value) + "</td></tr>\n";
    };
    // For a record the card's slot is shown only if the record has one, and the I/O base and IRQ
    // are not listed.
    if (result.from_record()) {
        fact("Record", result.record);
        if (!result.card.slot.empty()) {
            fact("Card slot", result.card.slot + (result.simulated ? " (simulated)" : ""));
        }
    } else if (result.card_found && !started) {
        // These rows wait for a card that was found and a run that is past its start; the page
        // written at the start leaves them out.
        fact("Card slot", result.card.slot + (result.simulated ? " (simulated)" : ""));
        fact("I/O base", io_base_text(result.card.io_base));
        fact("IRQ", std::to_string(result.card.irq));
    }
    fact("Serial", result.serial.empty() ? std::string("none given") : result.serial);
    // The serial has a row in every case, with "none given" when it is empty; these four get a row
    // only when they have a value.
    const std::pair<const char*, const std::string*> names[] = {{"Part", &result.part},
                                                                {"Lot", &result.lot},
                                                                {"Operator", &result.operator_name},
                                                                {"Station", &result.station}};
    for (const auto& [name, value] : names) {
        if (!value->empty()) {
            fact(name, *value);
        }
    }
    fact("Program", result.program + " " + result.version);
    if (!result.command.empty()) {
        fact("Command", command_line(result.command));
    }
    // A record's page is drawn wherever the record went: its host is not the run's.
    if (!result.host.empty() && !result.from_record()) {
        fact("Host", result.host);
    }
    // In a record a time of 0 counts as absent and its row is left out. A live run gets the row
    // whatever the time is.
    if (result.started_unix_ms != 0 || !result.from_record()) {
        fact("Started", both_times(result.started_unix_ms));
    }
    // The same rule as for the start, but a run that has only begun has no end to show.
    if (!started && (result.ended_unix_ms != 0 || !result.from_record())) {
        fact("Ended", both_times(result.ended_unix_ms));
    }
    fact("Readings", readings_text(result));
    fact("Limits", outcome.limits_name);
    // The row above already names the set and its version; this one adds its SHA-256, which tells
    // apart two sets that carry the same name and version.
    if (limits.set) {
        fact("Limit set", limits.set->id + " version " + limits.set->version + " (SHA-256 " +
                              limits.set->sha256 + ")");
    }
    // Each check has a limit row, reading "none" when no limit was given, so that an absent limit
    // is seen; a marginal band has a row only when it was given.
    for (const CheckRow& check : user_checks()) {
        const LimitText* limit = limit_text(outcome, check.name, false);
        // The joined name is a temporary that lives until the call ends, and fact copies it into
        // the page before that, so passing its c_str() is enough.
        fact((std::string(check.title) + " limit").c_str(),
             limit != nullptr ? limit->words : "none");
        if (const LimitText* band = limit_text(outcome, check.name, true)) {
            fact((std::string(check.title) + " marginal band").c_str(), band->words);
        }
    }
    out += "</table>\n";
    return out;
}

std::string statistics_section(const RunOutcome& outcome, const std::string& ids) {
    std::string out = "<h2>Statistics</h2>\n<table id=\"" + ids +
                      "statistics\">\n<tr><th></th><th>min</th><th>max</th>"
                      "<th>mean</th><th>stddev</th><th>peak-to-peak</th></tr>\n";
    for (const StatisticsRow& row : outcome.statistics) {
        out += "<tr><th>" + std::string(row.name) + "</th>";
        // Five dashes for the five columns keep the table's shape when there was no reading.
        if (!row.figures) {
            out +=
                "<td class=\"n\">-</td><td class=\"n\">-</td><td class=\"n\">-</td>"
                "<td class=\"n\">-</td><td class=\"n\">-</td></tr>\n";
            continue;
        }
        // The figures are already text and go in as they come, so their order in StatisticsRow
        // must be that of the headings: min, max, mean, stddev, peak-to-peak.
        for (const std::string& v : *row.figures) {
            out += "<td class=\"n\">" + v + "</td>";
        }
        out += "</tr>\n";
    }
    out += "</table>\n";
    return out;
}

// A check's readings over time, against its limit and band, under its heading.
std::string check_chart(const CheckRow& check, const BucketSeries& data, double least_span,
                        const RunLimits& limits, const TimeAxis& time, const std::string& ids) {
    // Must stay a named local: the Series below refers to its limit and band, and chart reads them
    // until its text is complete.
    const CheckLimits given = check_limits(check, limits);
    const QuantityRow& q = quantity_row(check.quantity);
    const Series series{check.name, check.title, q.unit,      q.decimals,
                        least_span, data,        given.limit, given.band};
    return "<h2>" + std::string(check.title) + " (" + q.unit + ")</h2>\n" +
           chart(series, time, ids);
}

// The humidity and the voltage over time, with the key and what a point of the line covers.
std::string charts_section(const RunChart& chart_data, const RunLimits& limits,
                           const std::string& ids) {
    // One time axis, taken from the humidity's buckets, serves both charts, so that the same x is
    // the same moment in each.
    const TimeAxis time = time_axis(chart_data.humidity());
    std::string out;
    // The two numbers are the least spans of the value axes, 4 %RH and 0.02 V: steadier readings
    // than that are not blown up to the chart's full height.
    out += check_chart(*check_row("humidity"), chart_data.humidity(), 4, limits, time, ids);
    out += check_chart(*check_row("voltage"), chart_data.voltage(), 0.02, limits, time, ids);
    out +=
        "<p class=\"key\"><span style=\"background:#f2b8b5\">&#160;</span>beyond a limit"
        "<span style=\"background:#fbe7b5\">&#160;</span>marginal band"
        "<span style=\"background:#c62828;border-radius:50%\">&#160;</span>a reading outside a "
        "limit</p>\n";
    // Fewer buckets than readings means that some bucket holds more than one, and only then does a
    // point need explaining.
    if (chart_data.humidity().buckets().size() < chart_data.humidity().readings()) {
        out += "<p>Each point of the line covers " + drawn(chart_data.humidity().width_s()) +
               " s by the lowest and the highest reading in it; a mark counts the readings "
               "outside a limit in its time.</p>\n";
    }
    return out;
}

// What a reading outside a check left: "no humidity a sensor gives; above the limit 60 %RH".
std::string outside_why(const OutsideReading& o, const RunLimits& limits) {
    std::string why;
    // This reason and a missed limit can both apply to one reading; they are then joined by "; ",
    // this one first.
    if (o.no_humidity) {
        why = o.reading.sample == kSampleNoAnswer
                  ? "no humidity a sensor gives: the card does not seem to answer"
                  : "no humidity a sensor gives";
    }
    // Adds a reason for a placing below or above and ignores the others. The limit is read without
    // a test, so those two placings must come only with a limit that has that side. The limit
    // appears in the text it was given in, not as a number formatted anew.
    const auto left = [&](Placing placing, const std::optional<RangeLimit>& limit,
                          const char* unit) {
        if (placing != Placing::Below && placing != Placing::Above) {
            return;
        }
        why += (why.empty() ? "" : "; ") +
               std::string(placing == Placing::Below ? "below" : "above") + " the limit " +
               (placing == Placing::Below ? limit->lo_text : limit->hi_text) + " " + unit;
    };
    left(o.humidity, limits.humidity, "%RH");
    left(o.voltage, limits.voltage, "V");
    return why;
}

// The first readings outside a check, with their times, and how many more there were.
std::string outside_section(const RunResult& result, const RunChart& chart_data,
                            const RunLimits& limits, const std::string& ids) {
    const std::vector<OutsideReading>& listed = chart_data.first_outside();
    if (listed.empty()) {
        return "";
    }
    std::string out =
        "<h2>Readings outside a check</h2>\n<table id=\"" + ids +
        "outside\">\n<tr><th>time</th>"
        "<th>after</th><th>sample</th><th>voltage</th><th>humidity</th><th>outside</th></tr>\n";
    for (const OutsideReading& o : listed) {
        // The reading's own time is its offset from the start, rounded to the nearest millisecond:
        // 1.2346 s becomes 1235 ms. The table shows both this clock time and the offset.
        const auto at_ms =
            result.started_unix_ms + static_cast<std::int64_t>(std::llround(o.time_s * 1000.0));
        append(out,
               {"<tr><td class=\"t\">", html_escaped(both_times(at_ms)), "</td><td class=\"n\">",
                fixed(o.time_s, 3), " s</td><td class=\"n\">", std::to_string(o.reading.sample),
                "</td><td class=\"n\">", fixed(o.reading.voltage, 5), " V</td><td class=\"n\">",
                std::to_string(o.reading.humidity), " %RH</td><td>",
                html_escaped(outside_why(o, limits)), "</td></tr>\n"});
    }
    out += "</table>\n";
    // outside() counts each reading outside a check, while the list holds just the first ones:
    // with 250 counted and 100 listed, the page says "and 150 more".
    if (chart_data.outside() > listed.size()) {
        out += "<p id=\"" + ids + "outside-more\">and " +
               std::to_string(chart_data.outside() - listed.size()) +
               " more readings outside a check, not listed</p>\n";
    }
    return out;
}

}  // namespace

// The bare style without its tags, for a page that puts several runs under one head; page_head
// wraps the same text for a single run.
std::string run_page_style() {
    return kStyle;
}

// Builds a run's part of a page, without the head or the closing tags, so that several can stand
// in one page, each with its own ids to keep element ids unique. The outcome is worked out once
// here and handed to the sections, which therefore can't disagree about the verdict or the limits.
std::string run_page_body(const RunResult& result, const RunChart& chart_data,
                          const PageFacts& facts, const std::string& ids) {
    const RunOutcome outcome = run_outcome(result);
    const Look look = verdict_look(result, outcome, facts.started);
    std::string out = "<h1>" + html_escaped(result.program) + " " + html_escaped(result.version) +
                      ": loopback test" + (result.from_record() ? " record" : "") + "</h1>\n";
    out += verdict_section(result, outcome, look, ids, facts.started);
    // The checks first: what was measured against what, and how each came out.
    out += checks_section(outcome, ids);
    // The limits are the result's: the chart holds its readings, placed against the same.
    const RunLimits& limits = result.tally.limits();
    out += facts_section(result, outcome, ids, limits, facts.started);
    out += statistics_section(outcome, ids);
    out += charts_section(chart_data, limits, ids);
    out += outside_section(result, chart_data, limits, ids);
    return out;
}

// The look is worked out here for the title and again in run_page_body for the box; both come from
// the same result and flag, so the two agree. page_head opens the body element that is closed
// here.
std::string run_page(const RunResult& result, const RunChart& chart_data, const PageFacts& facts) {
    const Look look = verdict_look(result, run_outcome(result), facts.started);
    return page_head(result, look) + run_page_body(result, chart_data, facts, "") +
           "</body>\n</html>\n";
}

}  // namespace adda
