// SPDX-License-Identifier: GPL-2.0-or-later
// The control rules of the --stats page on planted patterns, and the page's charts.
#include "line/stats_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "formats/number_text.h"
#include "measurements/measurements.h"

namespace adda {
namespace {

TEST(NelsonRulesTest, MarksThePointsThatBreakTheFirstSixRules) {
    struct Case {
        const char* pattern;
        std::vector<double> points;
        std::vector<unsigned> marks;  // bit r-1 for rule r
    };
    // Around a centre line of 0 with sigma 1.
    const std::vector<double> alternating = {0.5,  -0.5, 0.5,  -0.5, 0.5,  -0.5, 0.5,
                                             -0.5, 0.5,  -0.5, 0.5,  -0.5, 0.5,  -0.5};
    std::vector<double> thirteen(alternating.begin(), alternating.end() - 1);
    const Case cases[] = {
        {"a point beyond 3 sigma, on either side", {0, 0, 3.2, 0, -3.5, 3.0}, {0, 0, 1, 0, 1, 0}},
        {"nine in a row on one side, and a tenth",
         {-1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2}},
        {"eight in a row is not nine",
         {-1, 1, 1, 1, 1, 1, 1, 1, 1, -1},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"nine below, broken by a point on the line",
         {-1, -1, -1, -1, 0, -1, -1, -1, -1, -1},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"six rising", {-0.3, -0.2, -0.1, 0.1, 0.2, 0.3, 0.2}, {0, 0, 0, 0, 0, 4, 0}},
        {"six falling, and a seventh",
         {0.3, 0.2, 0.1, -0.1, -0.2, -0.3, -0.4},
         {0, 0, 0, 0, 0, 4, 4}},
        {"five rising is not six", {-0.2, -0.1, 0.1, 0.2, 0.3, 0.2}, {0, 0, 0, 0, 0, 0}},
        {"fourteen alternating", alternating, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}},
        {"thirteen alternating is not fourteen", thirteen, std::vector<unsigned>(13, 0)},
        {"two of three beyond 2 sigma on one side: the later one",
         {0, 2.5, 0, 2.5, 0},
         {0, 0, 0, 16, 0}},
        {"two of three beyond 2 sigma, the third inside: the later one",
         {2.1, 2.2, 0.5, 0},
         {0, 16, 0, 0}},
        {"beyond 2 sigma on either side is no pattern", {2.5, -2.5, 0, 2.5}, {0, 0, 0, 0}},
        {"two beyond 2 sigma three points apart", {-2.5, 0, 0, -2.5}, {0, 0, 0, 0}},
        {"at 2 sigma is not beyond", {2.0, 2.0, 2.0}, {0, 0, 0}},
        {"four of five beyond 1 sigma below", {-1.5, -1.5, 0, -1.5, -1.5, 0}, {0, 0, 0, 0, 32, 0}},
        {"three of five beyond 1 sigma is not four",
         {1.5, 1.5, 0, 0, 1.5, 1.5},
         {0, 0, 0, 0, 0, 0}},
        {"beyond 3 sigma twice in three: rules 1 and 5, with 6 as they go on",
         {3.5, 0, 3.5, 1.5, 1.5},
         {1, 0, 1 | 16, 0, 32}},
        {"nothing at all", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nelson_rules(c.points, 0.0, 1.0), c.marks) << c.pattern;
    }
}

TEST(SpreadLabelsTest, LabelsKeepTheirOrderAndHeightsAndNeverOverlap) {
    struct Case {
        const char* what;
        std::vector<double> wanted;
        std::vector<double> at;  // empty: only the checks below
    };
    const Case cases[] = {
        {"far apart: each at its own height", {20, 100, 180}, {20, 100, 180}},
        {"three at one height, as a chart of points all equal gives", {100, 100, 100}, {}},
        {"a hair apart", {100, 100.1, 99.9}, {}},
        {"two close, one far: the far one stays", {50, 52, 150}, {}},
        {"pressed against the top", {0, 1, 2}, {7.5, 22.5, 37.5}},
        {"pressed against the bottom", {200, 199, 198}, {192.5, 177.5, 162.5}},
        {"more than fit: the column grows down", std::vector<double>(20, 100.0), {}},
        {"none", {}, {}},
    };
    constexpr double kHeight = 15;
    for (const Case& c : cases) {
        const std::vector<double> at = spread_labels(c.wanted, kHeight, 0, 200);
        ASSERT_EQ(at.size(), c.wanted.size()) << c.what;
        if (!c.at.empty()) {
            EXPECT_EQ(at, c.at) << c.what;
        }
        for (std::size_t i = 0; i < at.size(); ++i) {
            EXPECT_GE(at[i], kHeight / 2) << c.what;
            EXPECT_LE(at[i], std::max(200.0, kHeight * static_cast<double>(at.size())) -
                                 kHeight / 2 + 1e-9)
                << c.what;
            for (std::size_t j = 0; j < at.size(); ++j) {
                if (i != j) {
                    EXPECT_GE(std::fabs(at[i] - at[j]), kHeight - 1e-9) << c.what;
                }
                // A label above another in wanted stays above it.
                if (c.wanted[i] < c.wanted[j]) {
                    EXPECT_LT(at[i], at[j]) << c.what;
                }
            }
        }
    }
    // Two close: each moves half the overlap, no more.
    EXPECT_EQ(spread_labels({100, 105}, kHeight, 0, 200), (std::vector<double>{100, 115}));
}

// Runs of humidity means as the store gives them, a serial, station and minute each, checked
// against 30..60.
std::vector<LineRun> humidity_runs(const std::vector<double>& means) {
    constexpr std::int64_t kStartMs = 1772409600000;  // 2026-03-02
    std::vector<LineRun> runs;
    for (std::size_t i = 0; i < means.size(); ++i) {
        LineRun run;
        run.uuid = "run-" + std::to_string(i);
        run.serial = "SN" + std::to_string(i);
        run.station = i % 2 == 0 ? "line-1" : "line-2";
        run.attempt = 1;
        run.verdict = "pass";
        run.started_unix_ms = kStartMs + static_cast<std::int64_t>(i) * 60000;
        run.figures.push_back(
            {figure_name(Quantity::Humidity, Statistic::Min), means[i] - 1, 30.0, 60.0});
        run.figures.push_back({point_figure_name(*check_row("humidity")), means[i], {}, {}});
        runs.push_back(run);
    }
    return runs;
}

TEST(StatsPageTest, APointsHoverAndTheListOfRulesBrokenNameItsRun) {
    std::vector<double> means;
    for (int i = 0; i < 40; ++i) {
        means.push_back(45.0 + (i % 2 == 0 ? 0.5 : -0.5));
    }
    means[7] = 58.0;
    const std::vector<LineRun> runs = humidity_runs(means);
    const std::vector<GroupStats> groups = line_stats(runs, "");
    const std::string page = stats_page(groups, "", yield_by_day(runs));
    const std::string text = stats_text(groups, "");
    // Its place, serial, time, station and value, and the rule it breaks.
    EXPECT_NE(page.find("<title>run 8: SN7, 2026-03-02T00:07:00 UTC, station line-2: 58 %RH; "
                        "breaks rule 1</title>"),
              std::string::npos);
    EXPECT_NE(page.find("<title>run 1: SN0, 2026-03-02T00:00:00 UTC, station line-1: 45.5 "
                        "%RH</title>"),
              std::string::npos);
    EXPECT_NE(page.find("<li data-rule=\"1\">Rule 1 (a point more than 3 sigma from the centre "
                        "line): run 8 (SN7)</li>"),
              std::string::npos);
    // On the moving ranges, the run each range ends at; the two ranges either side of the
    // outlier are beyond the upper control limit.
    EXPECT_NE(page.find("<title>run 9 (SN8): moving range 12.5 %RH from run 8; breaks rule "
                        "1</title>"),
              std::string::npos);
    // Cpk and Ppk as the text gives them, two decimals, and the yields with one.
    const MeasurementStats& m = groups[0].versions[0].measurements[0];
    ASSERT_TRUE(m.cpk && m.ppk);
    const std::string cpk = fixed(*m.cpk, 2);
    const std::string ppk = fixed(*m.ppk, 2);
    EXPECT_NE(text.find(std::string(6 - cpk.size(), ' ') + cpk + " " +
                        std::string(6 - ppk.size(), ' ') + ppk + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(page.find("N 40, Cpk " + cpk + ", Ppk " + ppk + "</h4>"), std::string::npos);
    EXPECT_NE(text.find("first-pass yield 100.0 %, final yield 100.0 %"), std::string::npos);
    EXPECT_NE(page.find("<td>100.0 %</td><td>100.0 %</td>"), std::string::npos);
    // The limits at the right edge as they were set, the control lines in four digits.
    EXPECT_NE(page.find(">USL=60</text>"), std::string::npos);
    EXPECT_NE(page.find(">LSL=30</text>"), std::string::npos);
    EXPECT_NE(page.find(">UCL=" + shortest(*m.mean + 3 * *m.sigma_within, 4) + "</text>"),
              std::string::npos);
    // The definitions, once, as the line's figures are computed.
    EXPECT_EQ(page.find("<section class=\"definitions\">"),
              page.rfind("<section class=\"definitions\">"));
    for (const char* definition :
         {"<dt>Final yield</dt><dd>Of the selected units, the share whose last selected attempt "
          "passed.</dd>",
          "<dt>Yield by day</dt><dd>The first-pass yield of the units first tested (attempt 1) "
          "that day (UTC).</dd>",
          "<dt>Pass</dt><dd>The verdict pass (a marginal pass is a pass).</dd>"}) {
        EXPECT_NE(page.find(definition), std::string::npos) << definition;
    }
}

TEST(StatsPageTest, AListOfRulesBrokenNamesTwentyFivePointsAndCountsTheRest) {
    // 60 runs: 20 below the centre line, then 40 above it: rule 2 from the ninth of each on,
    // 12 and 32 points.
    std::vector<double> means;
    for (int i = 0; i < 60; ++i) {
        means.push_back(i < 20 ? 40.0 + (i % 2) : 50.0 + (i % 2));
    }
    const std::vector<LineRun> runs = humidity_runs(means);
    const std::string page = stats_page(line_stats(runs, ""), "", {});
    const std::size_t at = page.find("<li data-rule=\"2\">");
    ASSERT_NE(at, std::string::npos);
    const std::string line = page.substr(at, page.find("</li>", at) - at);
    EXPECT_NE(line.find(": run 9 (SN8), run 10 (SN9), "), std::string::npos) << line;
    EXPECT_NE(line.find("run 20 (SN19), run 29 (SN28), "), std::string::npos) << line;
    EXPECT_NE(line.find("run 41 (SN40) and 19 more (marked on the chart)"), std::string::npos)
        << line;
}

TEST(StatsPageTest, EachMeasurementHasItsTwoChartsAndTheDaysTheirYield) {
    GroupStats group;
    group.runs = 3;
    group.units = 3;
    LimitVersionStats version;
    version.id = "adda-loopback";
    version.version = "3";
    MeasurementStats m;
    m.name = "humidity";
    m.unit = "%RH";
    m.low = 30;
    m.high = 60;
    m.points = {40, 42, 41};
    m.n = 3;
    m.mean = 41;
    m.sigma_within = 1.5 / kD2;
    version.measurements.push_back(m);
    group.versions.push_back(version);
    DayYield day;
    day.day = "2026-03-02";
    day.runs = 4;
    day.units = 4;
    day.first_pass_yield = 0.75;
    const std::string page = stats_page({group}, "", {day});
    EXPECT_NE(page.find("data-kind=\"individuals\""), std::string::npos);
    EXPECT_NE(page.find("data-kind=\"moving-range\""), std::string::npos);
    EXPECT_NE(page.find("<line class=\"limit\" data-value=\"60\""), std::string::npos);
    EXPECT_NE(page.find("<line class=\"centre\" data-value=\"41\""), std::string::npos);
    EXPECT_NE(page.find("data-day=\"2026-03-02\" data-yield=\"0.75\""), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

// 10^5 runs of one unit's humidity check each: the mean (about 45) and its lowest reading,
// kept with the limits. distinct: each run on a day, in a lot and against limits of its own;
// else one day in every thousand runs, one lot and the limits 30..60.
std::vector<LineRun> many_runs(bool distinct) {
    constexpr std::int64_t kDayMs = 86400000;
    constexpr std::int64_t kStartMs = 1772409600000;  // 2026-03-02
    std::mt19937 random(5);
    std::normal_distribution<double> noise(45.0, 2.0);
    std::vector<LineRun> runs(100000);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        LineRun& run = runs[i];
        const auto n = static_cast<std::int64_t>(i);
        run.uuid = "run-" + std::to_string(i);
        run.serial = "SN" + std::to_string(i);
        run.attempt = 1;
        run.verdict = "pass";
        run.started_unix_ms = kStartMs + (distinct ? n * kDayMs : n / 1000 * kDayMs + n);
        run.lot = distinct ? "L" + std::to_string(i) : "L1";
        const double low = distinct ? 30.0 - static_cast<double>(i) * 1e-3 : 30.0;
        const double mean = noise(random);
        run.figures.push_back(
            {figure_name(Quantity::Humidity, Statistic::Min), mean - 1, low, 60.0});
        run.figures.push_back({point_figure_name(*check_row("humidity")), mean, {}, {}});
    }
    return runs;
}

TEST(StatsPageTest, ThePageOfAnyStoreIsUnderTwoMegabytes) {
    const std::vector<LineRun> steady = many_runs(false);
    const std::vector<LineRun> distinct = many_runs(true);
    struct Case {
        const char* what;
        const std::vector<LineRun>& runs;
        const char* by;
        const char* note;
    };
    const Case cases[] = {
        {"one limit set", steady, "", "batches of 400 consecutive runs"},
        {"by day", steady, "day", "batches of 4 consecutive runs"},
        {"a set of limits a run", distinct, "", "The latest 8 sets of limits of 100000."},
        {"a lot a run", distinct, "lot", "The page shows the 31 groups with the latest runs"},
        {"a day a run", distinct, "day", "The latest 366 days of 100000."},
    };
    for (const Case& c : cases) {
        const std::string page = stats_page(line_stats(c.runs, c.by), c.by, yield_by_day(c.runs));
        EXPECT_LT(page.size(), 2000000U) << c.what;
        std::printf("%s: %zu bytes\n", c.what, page.size());
        EXPECT_NE(page.find(c.note), std::string::npos) << c.what;
        std::size_t charts = 0;
        for (std::size_t at = page.find("<svg class=\"chart\""); at != std::string::npos;
             at = page.find("<svg class=\"chart\"", at + 1), ++charts) {
            const std::string chart = page.substr(at, page.find("</svg>", at) - at);
            std::size_t points = 0;
            for (std::size_t p = chart.find("<circle"); p != std::string::npos;
                 p = chart.find("<circle", p + 1)) {
                ++points;
            }
            EXPECT_LE(points, kChartPoints) << c.what;
        }
        EXPECT_LE(charts, 2 * kChartedMeasurements) << c.what;
        // A run of its own limits, lot or day is too few runs for a chart.
        EXPECT_EQ(charts > 0, &c.runs == &steady) << c.what;
    }
}

TEST(StatsPageTest, RunsBeyondAChartsPointsAreChartedAsBatchesOfConsecutiveRuns) {
    // 1003 runs: batches of 5, the oldest 3 short of a batch left out. The batches alternate
    // 40 and 50 on a moving range of 1 between runs, so that each chart's lines can be worked
    // out here.
    MeasurementStats m;
    m.name = "humidity";
    m.unit = "%RH";
    m.low = 30;
    m.high = 60;
    for (std::size_t i = 0; i < 1003; ++i) {
        m.points.push_back((i + 2) / 5 % 2 == 0 ? 40.0 + (i % 2) : 50.0 + (i % 2));
    }
    m.n = m.points.size();
    m.mean = 45.0;
    m.sigma_within = 2.0 / kD2;
    GroupStats group;
    LimitVersionStats version;
    version.measurements.push_back(m);
    group.versions.push_back(version);
    const std::string page = stats_page({group}, "", {});
    EXPECT_NE(page.find("1003 runs, charted as 200 batches of 5 consecutive runs: each batch's "
                        "mean, and its standard deviation; the oldest 3 runs, short of a batch, "
                        "are not charted."),
              std::string::npos);
    const std::size_t means_at = page.find("data-kind=\"batch-means\"");
    const std::size_t sd_at = page.find("data-kind=\"batch-sd\"");
    ASSERT_NE(means_at, std::string::npos);
    ASSERT_NE(sd_at, std::string::npos);
    const std::string means = page.substr(means_at, sd_at - means_at);
    const std::string sds = page.substr(sd_at);
    const double sigma = 2.0 / kD2;
    const double s = sigma / std::sqrt(5.0);
    const auto value = [](const std::string& chart, const std::string& cls, std::size_t nth) {
        std::size_t at = 0;
        for (std::size_t i = 0; i <= nth; ++i) {
            at = chart.find("<line class=\"" + cls + "\" data-value=\"", at + 1);
        }
        return at == std::string::npos
                   ? NAN
                   : std::stod(chart.substr(chart.find("data-value=\"", at) + 12));
    };
    EXPECT_NEAR(value(means, "centre", 0), 45.0, 1e-4);
    EXPECT_NEAR(value(means, "control", 0), 45.0 + 3 * s, 1e-4);
    EXPECT_NEAR(value(means, "control", 1), 45.0 - 3 * s, 1e-4);
    // Each batch's mean: 40.4 or 50.6, 40.6 or 50.4 as its runs fall.
    EXPECT_NE(means.find("data-index=\"199\""), std::string::npos);
    EXPECT_EQ(means.find("data-index=\"200\""), std::string::npos);
    // c4 of 5 is 0.9400; the standard deviation's lines are c4 sigma, and 3 sigma sqrt(1 - c4^2)
    // about it, the lower one 0 at five runs a batch.
    EXPECT_NEAR(c4(5), 0.9400, 1e-4);
    EXPECT_NEAR(c4(2), std::sqrt(2 / M_PI), 1e-12);
    const double c = c4(5);
    EXPECT_NEAR(value(sds, "centre", 0), c * sigma, 1e-4);
    EXPECT_NEAR(value(sds, "control", 0), (c + 3 * std::sqrt(1 - c * c)) * sigma, 1e-4);
    EXPECT_EQ(value(sds, "control", 1), 0.0);
    // Each batch holds three runs of one value and two a count apart: its standard deviation,
    // of five runs, is the square root of 1.2 / 4.
    const std::size_t point_at = sds.find("<circle");
    ASSERT_NE(point_at, std::string::npos);
    EXPECT_NEAR(std::stod(sds.substr(sds.find("data-value=\"", point_at) + 12)), std::sqrt(0.3),
                1e-3);
    // Every batch's mean is more than 3 sigma / sqrt(5) off the centre: rule 1 marks them all.
    std::size_t broken = 0;
    for (std::size_t at = means.find("data-rules=\"1"); at != std::string::npos;
         at = means.find("data-rules=\"1", at + 1)) {
        ++broken;
    }
    EXPECT_EQ(broken, 200U);
    // A batch's hover names its runs, and so does the list of rules broken (the batch alone).
    EXPECT_NE(means.find("<title>batch 1 (run 4 to run 8): mean 50.6 %RH; breaks rule 1"),
              std::string::npos);
    EXPECT_NE(sds.find("<title>batch 200 (runs 999 to 1003): standard deviation"),
              std::string::npos);
    EXPECT_NE(means.find("<li data-rule=\"1\">Rule 1 (a point more than 3 sigma from the centre "
                         "line): batch 1, batch 2, "),
              std::string::npos);
}

TEST(StatsPageTest, AChartHoldsAsManyRunsAsItHasPointsAndNoMore) {
    struct Case {
        std::size_t runs;
        const char* kind;  // the first chart
    };
    const Case cases[] = {{kChartPoints, "individuals"}, {kChartPoints + 1, "batch-means"}};
    for (const Case& c : cases) {
        MeasurementStats m;
        m.name = "humidity";
        m.unit = "%RH";
        for (std::size_t i = 0; i < c.runs; ++i) {
            m.points.push_back(40.0 + static_cast<double>(i % 3));
        }
        m.n = m.points.size();
        m.mean = 41.0;
        m.sigma_within = 1.0;
        GroupStats group;
        LimitVersionStats version;
        version.measurements.push_back(m);
        group.versions.push_back(version);
        const std::string page = stats_page({group}, "", {});
        EXPECT_NE(page.find(std::string("data-kind=\"") + c.kind + "\""), std::string::npos)
            << c.runs;
    }
}

TEST(StatsPageTest, TheDaysTrendTheirFirstPassYieldAndEachMeasurementsCpk) {
    // Three days; humidity's Cpk on two of them, voltage's on none.
    std::vector<DayYield> days(3);
    for (std::size_t i = 0; i < days.size(); ++i) {
        days[i].day = "2026-03-0" + std::to_string(i + 2);
        days[i].units = 40;
        days[i].first_pass_yield = 0.9 + 0.05 * static_cast<double>(i % 2);
        days[i].cpk = {{"humidity", i == 1 ? std::nullopt : std::optional(1.5)},
                       {"voltage", std::nullopt}};
    }
    std::string page = stats_page({}, "", days);
    EXPECT_NE(page.find("data-kind=\"first-pass-yield\""), std::string::npos);
    EXPECT_NE(page.find("data-kind=\"cpk\""), std::string::npos);
    EXPECT_NE(page.find("data-series=\"humidity\""), std::string::npos);
    EXPECT_EQ(page.find("data-series=\"voltage\""), std::string::npos) << "a series of no Cpk";
    EXPECT_NE(page.find("<td>2026-03-03</td><td>0</td><td>40</td><td>95.0 %</td><td>-</td>"
                        "<td>-</td>"),
              std::string::npos);
    for (DayYield& d : days) {
        d.cpk = {{"humidity", std::nullopt}};
    }
    page = stats_page({}, "", days);
    EXPECT_EQ(page.find("data-kind=\"cpk\""), std::string::npos);
    EXPECT_NE(page.find("No day holds the 30 runs a Cpk needs."), std::string::npos);
}

TEST(StatsPageTest, AChartKeepsItsFrameAndReadableTicksWhateverItsLimitsSize) {
    // A limit set may give limits far beyond the points: the ticks' numbers must not take the
    // chart's width (a hundred digits each for 1e+99), and must still tell the ticks apart.
    struct Case {
        double low, high;
        std::vector<std::string> ticks;  // some of the I chart's, as shown
    };
    const Case cases[] = {
        {-1e99, 1e99, {"-1e+99", "-5e+98", "0", "5e+98", "1e+99"}},
        {30, 60, {"30", "40", "50", "60"}},
        // Long numbers whose ticks differ in their last digits only.
        {1e12, 1e12 + 5000, {"1.000000001e+12", "1.000000005e+12"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.high);
        MeasurementStats m;
        m.name = "humidity";
        m.unit = "%RH";
        for (std::size_t i = 0; i < 40; ++i) {
            m.points.push_back(c.low + (c.high - c.low) / 2 + static_cast<double>(i % 3));
        }
        m.n = m.points.size();
        m.mean = c.low + (c.high - c.low) / 2 + 1;
        m.sigma_within = 1.0;
        m.low = c.low;
        m.high = c.high;
        GroupStats group;
        LimitVersionStats version;
        version.measurements.push_back(m);
        group.versions.push_back(version);
        const std::string page = stats_page({group}, "", {});
        const std::string frame = "<rect class=\"frame\"";
        std::size_t frames = 0;
        for (std::size_t at = page.find(frame); at != std::string::npos;
             at = page.find(frame, at + 1), ++frames) {
            const std::size_t width = page.find("width=\"", at) + 7;
            EXPECT_GT(std::stod(page.substr(width, 12)), 100.0) << page.substr(at, 120);
        }
        EXPECT_GE(frames, 2U);
        std::vector<std::string> shown;
        const std::string tick = "class=\"tick value-tick\"";
        for (std::size_t at = page.find(tick); at != std::string::npos;
             at = page.find(tick, at + 1)) {
            const std::size_t text = page.find('>', at) + 1;
            shown.push_back(page.substr(text, page.find('<', text) - text));
        }
        for (const std::string& t : c.ticks) {
            EXPECT_NE(std::find(shown.begin(), shown.end(), t), shown.end()) << t;
        }
        std::vector<double> values;
        for (const std::string& t : shown) {
            EXPECT_LE(t.size(), 17U) << t;
            values.push_back(std::stod(t));
        }
        // The same ticks on both charts: one chart's each apart from the one before.
        for (std::size_t i = 1; i < values.size(); ++i) {
            EXPECT_TRUE(values[i] != values[i - 1]) << shown[i];
        }
    }
}

}  // namespace
}  // namespace adda
