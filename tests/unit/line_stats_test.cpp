// SPDX-License-Identifier: GPL-2.0-or-later
// The line's figures over runs as the store gives them: which units are first passes, which
// rows count, and what is shown for each limit set.
#include "line/line_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "line/stats_page.h"
#include "measurements/measurements.h"

namespace adda {
namespace {

constexpr std::int64_t kDayMs = 86400000;
// 2026-03-02 00:00 UTC.
constexpr std::int64_t kStartMs = 1772409600000;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A run of serial, its attempt as the store counted it, its verdict, on a day after the start.
LineRun unit_run(const std::string& serial, int attempt, const std::string& verdict, int day = 0) {
    static int made = 0;
    LineRun run;
    run.uuid = "run-" + std::to_string(++made);
    run.started_unix_ms = kStartMs + day * kDayMs + made * 60000;
    run.serial = serial;
    run.part = "P-12";
    run.attempt = attempt;
    run.verdict = verdict;
    return run;
}

TEST(LineStatsTest, AFirstPassIsTheUnitsFirstAttemptPassedNotItsFirstRunSelected) {
    struct Case {
        const char* what;
        std::vector<LineRun> runs;
        double first_pass;
        double final;
    };
    const std::vector<Case> cases = {
        {"the first attempt passed", {unit_run("A", 1, "pass")}, 1.0, 1.0},
        {"a retest whose first attempt is not selected", {unit_run("B", 2, "pass")}, 0.0, 1.0},
        {"the first attempt failed, the retest passed",
         {unit_run("C", 1, "fail"), unit_run("C", 2, "pass")},
         0.0,
         1.0},
        {"the first attempt passed, the last selected failed",
         {unit_run("D", 1, "pass"), unit_run("D", 3, "fail")},
         1.0,
         0.0},
        {"two units, one a retest only",
         {unit_run("E", 3, "pass"), unit_run("F", 1, "pass")},
         0.5,
         1.0},
        // The store may count a unit's first attempt twice (two stations at once): its first
        // pass is the earliest of them, whichever way it went.
        {"two first attempts, the earliest passed",
         {unit_run("G", 1, "pass"), unit_run("G", 1, "fail")},
         1.0,
         0.0},
        {"two first attempts, the earliest failed",
         {unit_run("H", 1, "fail"), unit_run("H", 1, "pass")},
         0.0,
         1.0},
        {"runs with no serial are first attempts of their own",
         {unit_run("", 1, "pass"), unit_run("", 1, "fail")},
         0.5,
         0.5},
    };
    for (const Case& c : cases) {
        const std::vector<GroupStats> groups = line_stats(c.runs, "");
        ASSERT_EQ(groups.size(), 1U) << c.what;
        EXPECT_EQ(groups[0].first_pass_yield, c.first_pass) << c.what;
        EXPECT_EQ(groups[0].final_yield, c.final) << c.what;
    }
}

TEST(LineStatsTest, AGroupThatHoldsOnlyARetestHasNoFirstPassOfIt) {
    // G fails on the first day and passes its retest on the next: by day, the second day's
    // unit is a retest, no first pass, of all that day's units.
    const std::vector<GroupStats> groups = line_stats(
        {unit_run("G", 1, "fail", 0), unit_run("H", 1, "pass", 1), unit_run("G", 2, "pass", 1)},
        "day");
    ASSERT_EQ(groups.size(), 2U);
    EXPECT_EQ(groups[1].key, "2026-03-03");
    EXPECT_EQ(groups[1].units, 2U);
    EXPECT_EQ(groups[1].first_pass_yield, 0.5);
    EXPECT_EQ(groups[1].final_yield, 1.0);
}

TEST(LineStatsTest, RunsThatNeverCompletedAreLeftOutAndCounted) {
    // J's first attempt never completed; its retest passed. K's only run never completed.
    const std::vector<LineRun> runs = {unit_run("J", 1, "running"), unit_run("J", 2, "pass"),
                                       unit_run("K", 1, "running"), unit_run("L", 1, "fail")};
    const std::vector<GroupStats> groups = line_stats(runs, "");
    ASSERT_EQ(groups.size(), 1U);
    const GroupStats& g = groups[0];
    EXPECT_EQ(g.runs, 2U);
    EXPECT_EQ(g.units, 2U);
    EXPECT_EQ(g.retests, 0U);
    EXPECT_EQ(g.running, 2U);
    EXPECT_EQ(g.first_pass_yield, 0.0);
    EXPECT_EQ(g.final_yield, 0.5);
    const std::string text = stats_text(groups, "");
    EXPECT_NE(text.find("\nrunning 2 (runs that never completed, left out of the figures)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(stats_json(groups, "").find("\"running\": 2,"), std::string::npos);
    EXPECT_NE(stats_page(groups, "", {}).find("Left out: 2 runs still running"), std::string::npos);
    // Nor are they in a day's yield: of the units first tested that day, J's first attempt
    // never completed, and L's failed.
    const std::vector<DayYield> days = yield_by_day(runs);
    ASSERT_EQ(days.size(), 1U);
    EXPECT_EQ(days[0].runs, 2U);
    EXPECT_EQ(days[0].units, 1U);
    EXPECT_EQ(days[0].first_pass_yield, 0.0);
}

TEST(LineStatsTest, ADaysYieldIsTheFirstPassYieldOfTheUnitsFirstTestedOnIt) {
    // M fails on the first day and passes its retest on the second, where N passes at once and
    // P, first tested before the runs handed over (its first attempt failed), passes a retest.
    LineRun p = unit_run("P", 2, "pass", 1);
    p.first_verdict = "fail";
    const std::vector<DayYield> days = yield_by_day(
        {unit_run("M", 1, "fail", 0), unit_run("M", 2, "pass", 1), unit_run("N", 1, "pass", 1), p});
    ASSERT_EQ(days.size(), 2U);
    EXPECT_EQ(days[0].day, "2026-03-02");
    EXPECT_EQ(days[0].runs, 1U);
    EXPECT_EQ(days[0].units, 1U);
    EXPECT_EQ(days[0].first_pass_yield, 0.0);
    EXPECT_EQ(days[1].day, "2026-03-03");
    EXPECT_EQ(days[1].runs, 3U);
    EXPECT_EQ(days[1].units, 1U);
    EXPECT_EQ(days[1].first_pass_yield, 1.0);
}

// A run of serial that judged figure as outcome (the others passed).
LineRun judged_run(const std::string& serial, const std::string& verdict, const char* figure,
                   const char* outcome) {
    LineRun run = unit_run(serial, 1, verdict);
    for (const char* name :
         {"noise", "voltage.min", "voltage.max", "humidity.min", "humidity.max"}) {
        const bool noise = std::string(name) == "noise";
        LineFigure f{name, noise ? 8.0 : 2.5, noise ? std::nullopt : std::optional(1.5),
                     noise ? 20.0 : 3.5};
        if (std::string(name).rfind("humidity", 0) == 0) {
            f = {name, 45.0, 30.0, 60.0};
        }
        f.outcome = figure != nullptr && std::string(figure) == name ? outcome : "pass";
        if (f.outcome == "fail") {
            // Beyond its limit on its own side.
            f.value =
                std::string(name).find(".min") != std::string::npos ? *f.low - 1 : *f.high + 1;
        }
        run.figures.push_back(f);
    }
    return run;
}

TEST(LineStatsTest, AFailedRunIsCountedUnderEachCheckItFailed) {
    LineRun error = unit_run("E", 1, "error");
    error.error = "adda_test_sim: the card at 0000:01:04.0 is gone: no answer";
    LineRun bare_error = unit_run("F", 1, "error");
    LineRun sensor = judged_run("S", "fail", "humidity.max", "fail");
    sensor.figures[4].value = 147;  // above what any sensor gives
    LineRun both = judged_run("B", "fail", "noise", "fail");
    both.figures[3] = {"humidity.min", 25, 30, 60, "fail"};
    // A humidity wholly below its range: its highest reading failed the limit too, and the
    // check's low side alone is failed.
    LineRun low = judged_run("W", "fail", "humidity.min", "fail");
    low.figures[4] = {"humidity.max", 28, 30, 60, "fail"};
    LineRun empty = unit_run("R", 1, "fail");
    empty.figures.push_back({"humidity.min", std::nullopt, 30.0, 60.0});
    using Checks = std::vector<std::string>;
    const std::vector<std::pair<LineRun, Checks>> cases = {
        {judged_run("A", "pass", nullptr, ""), {}},
        {judged_run("M", "pass", "humidity.max", "marginal"), {}},
        {judged_run("H", "fail", "humidity.max", "fail"), {"humidity high"}},
        {judged_run("L", "fail", "voltage.min", "fail"), {"voltage low"}},
        {both, {"humidity low", "noise"}},
        {low, {"humidity low"}},
        {sensor, {"sensor"}},
        {error, {"error: the card at 0000:01:04.0 is gone"}},
        {bare_error, {"error: (no message)"}},
        {unit_run("I", 1, "incomplete"), {"incomplete"}},
        {empty, {"no readings"}},
        {judged_run("X", "fail", nullptr, ""), {"fail (no failed check kept)"}},
    };
    for (const auto& [run, checks] : cases) {
        EXPECT_EQ(failed_checks(run), checks) << run.serial;
    }
}

TEST(LineStatsTest, TheParetoSortsTheChecksByTheirFailedRunsWithTheCumulativeShare) {
    // Noise: three runs of two units; humidity high: one; a run failed both.
    std::vector<LineRun> runs = {
        judged_run("A", "fail", "noise", "fail"), judged_run("B", "fail", "humidity.max", "fail"),
        judged_run("C", "fail", "noise", "fail"), judged_run("D", "pass", nullptr, "")};
    runs.push_back(judged_run("A", "fail", "noise", "fail"));
    runs.back().attempt = 2;
    const std::vector<GroupStats> groups = line_stats(runs, "");
    ASSERT_EQ(groups.size(), 1U);
    const std::vector<FailureCount>& pareto = groups[0].pareto;
    ASSERT_EQ(pareto.size(), 2U);
    EXPECT_EQ(pareto[0].check, "noise");
    EXPECT_EQ(pareto[0].runs, 3U);
    EXPECT_EQ(pareto[0].units, 2U);
    EXPECT_EQ(pareto[1].check, "humidity high");
    EXPECT_EQ(pareto_cumulative(pareto), (std::vector<double>{0.75, 1.0}));
    const std::string text = stats_text(groups, "");
    EXPECT_NE(text.find("\n  failures        runs  units  cumulative\n"
                        "  noise              3      2      75.0 %\n"
                        "  humidity high      1      1     100.0 %\n"),
              std::string::npos)
        << text;
    const std::string json = stats_json(groups, "");
    EXPECT_NE(json.find("\"check\": \"noise\",\n        \"runs\": 3,\n        \"units\": 2,\n"
                        "        \"cumulative_share\": 0.75"),
              std::string::npos)
        << json;
    const std::string page = stats_page(groups, "", {});
    EXPECT_NE(page.find("data-check=\"noise\" data-runs=\"3\" data-units=\"2\" "
                        "data-cumulative=\"0.75\""),
              std::string::npos);
}

TEST(LineStatsTest, TheByTableGivesEachGroupsRunsPerUnitMarginalPassesAndTestTime) {
    // Station 1: A fails and passes its retest (marginal), B passes; 2 s and 4 s a run.
    // Station 2: C's only run, which never got an end time written.
    std::vector<LineRun> runs = {judged_run("A", "fail", "noise", "fail"),
                                 judged_run("A", "pass", "humidity.max", "marginal"),
                                 judged_run("B", "pass", nullptr, ""),
                                 judged_run("C", "pass", nullptr, "")};
    runs[1].attempt = 2;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].station = i < 3 ? "line-1" : "line-2";
        if (i < 3) {
            runs[i].ended_unix_ms = runs[i].started_unix_ms + (i == 2 ? 4000 : 2000);
        }
    }
    const std::vector<GroupStats> groups = line_stats(runs, "station");
    ASSERT_EQ(groups.size(), 2U);
    EXPECT_EQ(groups[0].retest_rate, 1.5);
    EXPECT_EQ(groups[0].marginal, 1U);
    ASSERT_TRUE(groups[0].mean_test_s);
    EXPECT_NEAR(*groups[0].mean_test_s, 8.0 / 3.0, 1e-12);
    EXPECT_EQ(groups[1].retest_rate, 1.0);
    EXPECT_FALSE(groups[1].mean_test_s);
    const std::string text = stats_text(groups, "station");
    EXPECT_EQ(text.substr(0, text.find("\n\n")),
              "station   runs  units first-pass    final runs/unit marginal mean test\n"
              "line-1       3      2     50.0 %  100.0 %      1.50        1     2.7 s\n"
              "line-2       1      1    100.0 %  100.0 %      1.00        0         -")
        << text;
    const std::string page = stats_page(groups, "station", {});
    EXPECT_NE(page.find("<tr class=\"by-group\" data-group=\"line-1\"><td>line-1</td><td>3</td>"
                        "<td>2</td><td>50.0 %</td><td>100.0 %</td><td>1.50</td><td>1</td>"
                        "<td>2.7 s</td></tr>"),
              std::string::npos);
}

TEST(LineStatsTest, AFirstPassIsJudgedByTheUnitsFirstAttemptEverWhereverItFalls) {
    // The store found each unit's first attempt: before the runs handed over, or among them.
    LineRun before_passed = unit_run("P", 2, "fail");
    before_passed.first_verdict = "pass";
    LineRun before_failed = unit_run("Q", 3, "pass");
    before_failed.first_verdict = "fail";
    LineRun waiting = unit_run("W", 0, "pass");  // in an outbox, not numbered: in no yield
    const std::vector<GroupStats> groups = line_stats({before_passed, before_failed, waiting}, "");
    ASSERT_EQ(groups.size(), 1U);
    EXPECT_EQ(groups[0].runs, 3U);
    EXPECT_EQ(groups[0].units, 2U);
    EXPECT_EQ(groups[0].first_pass_yield, 0.5);
    EXPECT_EQ(groups[0].final_yield, 0.5);
    EXPECT_TRUE(groups[0].days.empty());
}

TEST(LineStatsTest, EachGroupingTakesItsOwnField) {
    // Every run holds another value in each field a group may be made by.
    std::vector<LineRun> runs;
    for (int i = 0; i < 3; ++i) {
        LineRun run = unit_run("U" + std::to_string(i), 1, "pass", i);
        run.station = "station-" + std::to_string(i % 2);
        run.operator_name = "operator-" + std::to_string(i == 0 ? 0 : 1);
        run.lot = "lot-" + std::to_string(i == 2 ? 1 : 0);
        runs.push_back(run);
    }
    const auto keys = [&](const char* by) {
        std::vector<std::pair<std::string, std::size_t>> out;
        for (const GroupStats& g : line_stats(runs, by)) {
            out.emplace_back(g.key, g.runs);
        }
        return out;
    };
    using Keys = std::vector<std::pair<std::string, std::size_t>>;
    EXPECT_EQ(keys("station"), (Keys{{"station-0", 2}, {"station-1", 1}}));
    EXPECT_EQ(keys("operator"), (Keys{{"operator-0", 1}, {"operator-1", 2}}));
    EXPECT_EQ(keys("lot"), (Keys{{"lot-0", 2}, {"lot-1", 1}}));
    EXPECT_EQ(keys("day"), (Keys{{"2026-03-02", 1}, {"2026-03-03", 1}, {"2026-03-04", 1}}));
    EXPECT_EQ(keys(""), (Keys{{"", 3}}));
}

TEST(LineStatsTest, TheJsonGivesAGroupsNameThatIsNotUtf8WithReplacementCharacters) {
    // A SQLite store written by another program may hold any bytes in a station, lot or
    // operator; the JSON stays JSON.
    for (const char* by : {"station", "lot", "operator"}) {
        SCOPED_TRACE(by);
        LineRun run = unit_run("U1", 1, "pass");
        run.station = run.lot = run.operator_name = "x\xff";
        std::string json;
        ASSERT_NO_THROW(json = stats_json(line_stats({run}, by), by));
        EXPECT_NE(json.find("\"x\xef\xbf\xbd\""), std::string::npos) << json;
    }
}

TEST(LineStatsTest, ACapabilityOfAHundredDigitsIsShownWholeInItsRow) {
    // Limits a hundred orders of magnitude beyond the spread: the row keeps its Ppk.
    MeasurementStats m;
    m.name = "humidity";
    m.n = 40;
    m.low = 30.0;
    m.high = 60.0;
    m.cpk = 2.82e98;
    m.ppk = 4.01e98;
    GroupStats g;
    LimitVersionStats v;
    v.measurements.push_back(m);
    g.versions.push_back(v);
    const std::string text = stats_text({g}, "");
    const std::size_t row = text.find("  humidity ");
    ASSERT_NE(row, std::string::npos) << text;
    const std::string line = text.substr(row, text.find('\n', row) - row);
    // Its last column, as no note follows a capable measurement.
    const std::string ppk = line.substr(line.find_last_of(' ') + 1);
    EXPECT_DOUBLE_EQ(std::stod(ppk), 4.01e98) << line;
}

TEST(LineStatsTest, ADayIsADayOfTheCalendar) {
    struct Case {
        const char* text;
        bool day;
    };
    const Case cases[] = {
        {"2024-02-29", true},  {"2000-02-29", true}, {"2100-02-29", false},  {"2023-02-29", false},
        {"2026-04-31", false}, {"2026-12-31", true}, {"2026-13-01", false},  {"2026-00-10", false},
        {"1969-12-31", false}, {"2026-3-02", false}, {"2026-03-02x", false}, {"1970-01-01", true},
        {"9999-12-31", true},
    };
    for (const Case& c : cases) {
        std::int64_t unix_ms = -1;
        std::string error;
        EXPECT_EQ(parse_stats_day("--since", c.text, unix_ms, error), c.day) << c.text;
        if (!c.day) {
            EXPECT_EQ(error, std::string("--since: '") + c.text + "' is not a day YYYY-MM-DD");
        }
    }
    std::int64_t unix_ms = 0;
    std::string error;
    ASSERT_TRUE(parse_stats_day("--until", "2024-02-29", unix_ms, error));
    EXPECT_EQ(unix_ms, 1709164800000) << "its start, UTC";
    ASSERT_TRUE(parse_stats_day("--until", "2100-03-01", unix_ms, error));
    EXPECT_EQ(unix_ms, 4107542400000);
    ASSERT_TRUE(parse_stats_day("--since", "1970-01-01", unix_ms, error));
    EXPECT_EQ(unix_ms, 0) << "the first day taken";
}

TEST(LineStatsTest, SinceTakesADayOrTheLastNDays) {
    constexpr std::int64_t kNow = 1772409600000 + 12345;  // 2026-03-02 00:00:12.345 UTC
    struct Case {
        const char* text;
        std::optional<std::int64_t> since;
    };
    const Case cases[] = {
        {"7d", kNow - 7 * kDayMs},
        {"1d", kNow - kDayMs},
        {"36525d", kNow - 36525 * kDayMs},
        {"2026-03-01", 1772409600000 - kDayMs},
        {"0d", std::nullopt},
        {"36526d", std::nullopt},
        {"d", std::nullopt},
        {"-1d", std::nullopt},
        {"+7d", std::nullopt},
        {"7D", std::nullopt},
        {"7 d", std::nullopt},
        {"7w", std::nullopt},
        {"2026-02-30", std::nullopt},
    };
    for (const Case& c : cases) {
        std::int64_t unix_ms = -1;
        std::string error;
        EXPECT_EQ(parse_stats_since(c.text, kNow, unix_ms, error), c.since.has_value()) << c.text;
        if (c.since) {
            EXPECT_EQ(unix_ms, *c.since) << c.text;
        } else {
            EXPECT_EQ(error, std::string("--since: '") + c.text +
                                 "' is neither a day YYYY-MM-DD nor a number of days from 1d to "
                                 "36525d");
        }
    }
}

// A run checked against the limit set id, version and file hash, its humidity mean given.
LineRun set_run(const std::string& version, const std::string& hash, double humidity) {
    LineRun run = unit_run("", 1, "pass");
    run.limit_set_id = "adda-loopback";
    run.limit_set_version = version;
    run.limit_set_hash = hash;
    run.figures.push_back({"humidity.min", humidity - 1, 30.0, 60.0});
    run.figures.push_back({"humidity.mean", humidity, {}, {}});
    return run;
}

TEST(LineStatsTest, TwoFilesOfOneVersionAreTwoSetsNamedByTheirShortHash) {
    const std::string first(64, 'a');
    const std::string second = "0123456789ab" + std::string(52, 'c');
    const std::vector<LineRun> runs = {set_run("3", first, 40), set_run("3", second, 50),
                                       set_run("3", first, 42), set_run("4", first, 45)};
    const std::vector<GroupStats> groups = line_stats(runs, "");
    ASSERT_EQ(groups.size(), 1U);
    const std::vector<LimitVersionStats>& sets = groups[0].versions;
    ASSERT_EQ(sets.size(), 3U);
    const std::vector<double> humidity0 = {40, 42};
    const std::vector<double> humidity1 = {50};
    EXPECT_EQ(sets[0].measurements[0].points, humidity0);
    EXPECT_EQ(sets[1].measurements[0].points, humidity1);
    const std::string text = stats_text(groups, "");
    for (const char* heading : {"\nlimit set adda-loopback version 3 (sha256 aaaaaaaaaaaa)\n",
                                "\nlimit set adda-loopback version 3 (sha256 0123456789ab)\n",
                                "\nlimit set adda-loopback version 4\n"}) {
        EXPECT_NE(text.find(heading), std::string::npos) << heading << text;
    }
    EXPECT_NE(stats_json(groups, "").find("\"sha256\": \"" + second + "\""), std::string::npos);
    EXPECT_NE(stats_page(groups, "", {})
                  .find("Limit set adda-loopback version 3 (sha256 "
                        "0123456789ab)"),
              std::string::npos);
    // By limits, each set is a group of its own, named the same way.
    std::vector<std::string> keys;
    for (const GroupStats& g : line_stats(runs, "limits")) {
        keys.push_back(g.key);
    }
    const std::vector<std::string> expected = {"adda-loopback version 3 (sha256 0123456789ab)",
                                               "adda-loopback version 3 (sha256 aaaaaaaaaaaa)",
                                               "adda-loopback version 4"};
    EXPECT_EQ(keys, expected);
}

TEST(LineStatsTest, PointsAllEqualHaveNoSpreadAndSaySo) {
    // 45.3 thirty times over: their sum's rounding is no spread.
    const std::vector<LineRun> runs(kMinCapabilityRuns, set_run("3", "", 45.3));
    const std::vector<GroupStats> groups = line_stats(runs, "");
    ASSERT_EQ(groups.size(), 1U);
    const MeasurementStats& humidity = groups[0].versions.at(0).measurements.at(0);
    EXPECT_EQ(humidity.mean, 45.3);
    EXPECT_EQ(humidity.sd, 0.0);
    EXPECT_FALSE(humidity.cpk.has_value());
    EXPECT_FALSE(humidity.ppk.has_value());
    const std::string text = stats_text(groups, "");
    const std::size_t at = text.find("\n  humidity ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(line.ends_with("-      -  no spread (all points equal)")) << line;
    EXPECT_NE(stats_json(groups, "").find("\"cpk\": null,\n            \"ppk\": null"),
              std::string::npos);
    EXPECT_NE(stats_page(groups, "", {}).find("Cpk - (no spread)"), std::string::npos);
}

// A run checked without a limit set, its humidity mean against --expect-humidity low..high.
LineRun command_line_run(double humidity, double low, double high) {
    LineRun run = unit_run("", 1, "pass");
    run.figures.push_back({"humidity.min", humidity - 1, low, high});
    run.figures.push_back({"humidity.mean", humidity, {}, {}});
    return run;
}

TEST(LineStatsTest, RunsWithoutALimitSetAreSplitByTheLimitsTheyWereCheckedAgainst) {
    // Two kinds of run taken turn about: humidity 44, 46, 44, ... against 30..60, and 49, 51,
    // 49, ... against 40..55. Each kind: mean 45 (50), moving range 2, sigma 2 / 1.128, so its
    // Cpk is the nearer limit's distance over three sigma: 15 * 1.128 / 6 and 5 * 1.128 / 6.
    std::vector<LineRun> runs;
    for (std::size_t i = 0; i < kMinCapabilityRuns; ++i) {
        const double step = i % 2 == 0 ? -1.0 : 1.0;
        runs.push_back(command_line_run(45 + step, 30, 60));
        runs.push_back(command_line_run(50 + step, 40, 55));
    }
    // Runs checked against no humidity limit at all.
    for (const double humidity : {47.0, 48.0}) {
        runs.push_back(unit_run("", 1, "pass"));
        runs.back().figures.push_back({"humidity.mean", humidity, {}, {}});
    }
    const std::vector<GroupStats> groups = line_stats(runs, "");
    ASSERT_EQ(groups.size(), 1U);
    const std::vector<LimitVersionStats>& sets = groups[0].versions;
    ASSERT_EQ(sets.size(), 3U);
    struct Expected {
        const char* heading;
        double low, high;
        double cpk;
    };
    const Expected expected[] = {{"no limit set, humidity 30..60", 30, 60, 15 * kD2 / 6},
                                 {"no limit set, humidity 40..55", 40, 55, 5 * kD2 / 6}};
    const std::string text = stats_text(groups, "");
    const std::string json = stats_json(groups, "");
    const std::string page = stats_page(groups, "", {});
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const Expected& e = expected[i];
        const MeasurementStats& humidity = sets[i].measurements.at(0);
        EXPECT_EQ(no_limit_set_name(sets[i]), e.heading);
        EXPECT_EQ(humidity.n, kMinCapabilityRuns) << e.heading;
        EXPECT_EQ(humidity.low, e.low) << e.heading;
        EXPECT_EQ(humidity.high, e.high) << e.heading;
        ASSERT_TRUE(humidity.cpk.has_value()) << e.heading;
        EXPECT_NEAR(*humidity.cpk, e.cpk, 1e-9) << e.heading;
        EXPECT_NE(text.find("\n" + std::string(e.heading) + "\n"), std::string::npos) << text;
        EXPECT_NE(json.find("\"heading\": \"" + std::string(e.heading) + "\""), std::string::npos);
        EXPECT_NE(page.find("<h3>" + std::string(e.heading) + "</h3>"), std::string::npos);
    }
    // The runs checked against no limit are one set of their own, with no Cpk.
    EXPECT_EQ(no_limit_set_name(sets[2]), "no limit set");
    EXPECT_EQ(sets[2].measurements.at(0).n, 2U);
    EXPECT_FALSE(sets[2].measurements.at(0).cpk.has_value());
}

// A run of the humidity check's figures as the table of measurements names them: its point
// (the mean) and its lowest and highest reading, the lowest kept with the limits 30..60.
LineRun humidity_run(const std::string& verdict, double mean, double lowest, double highest) {
    LineRun run = unit_run("", 1, verdict);
    const CheckRow& humidity = *check_row("humidity");
    run.figures.push_back({figure_name(Quantity::Humidity, Statistic::Min), lowest, 30.0, 60.0});
    run.figures.push_back({figure_name(Quantity::Humidity, Statistic::Max), highest, {}, {}});
    run.figures.push_back({point_figure_name(humidity), mean, {}, {}});
    return run;
}

// The line's runs: 44, 46, 44, ... (mean 45, moving range 2) against 30..60.
std::vector<LineRun> steady_runs() {
    std::vector<LineRun> runs;
    for (std::size_t i = 0; i < kMinCapabilityRuns; ++i) {
        const double mean = i % 2 == 0 ? 44.0 : 46.0;
        runs.push_back(humidity_run("pass", mean, mean - 1, mean + 1));
    }
    return runs;
}

TEST(LineStatsTest, RunsThatErredOrWhoseSensorFailedAreLeftOutOfCapabilityAndCounted) {
    std::vector<LineRun> runs = steady_runs();
    // A run that ended in an error after readings near the top, and a card that did not
    // answer (every reading 649 %RH: its sensor check failed, and so did the run).
    runs.insert(runs.begin() + 3, humidity_run("error", 59, 58, 60));
    runs.insert(runs.begin() + 7, humidity_run("fail", 649, 649, 649));
    // A sensor below its range fails the check as well.
    runs.push_back(humidity_run("fail", 20, -3, 40));
    struct Case {
        bool include;
        std::size_t n;
        const char* text;
        const char* page;
    };
    const Case cases[] = {
        {false, kMinCapabilityRuns,
         "\nerrored 1, sensor check failed 2 (fails in the yields, left out of capability; "
         "--include-errors takes them in)\n",
         "Left out of capability (fails in the yields): runs that errored 1, runs whose "
         "sensor check failed 2."},
        {true, kMinCapabilityRuns + 3,
         "\nerrored 1, sensor check failed 2 (taken into capability: --include-errors)\n",
         "Taken into capability (--include-errors): runs that errored 1"},
    };
    for (const Case& c : cases) {
        const std::vector<GroupStats> groups = line_stats(runs, "", c.include);
        ASSERT_EQ(groups.size(), 1U);
        const GroupStats& g = groups[0];
        EXPECT_EQ(g.errored, 1U);
        EXPECT_EQ(g.sensor_failed, 2U);
        // The yields count them as the fails they are, whichever way capability goes.
        EXPECT_EQ(g.runs, kMinCapabilityRuns + 3);
        EXPECT_DOUBLE_EQ(*g.first_pass_yield, 30.0 / 33.0);
        const MeasurementStats& humidity = g.versions.at(0).measurements.at(0);
        EXPECT_EQ(humidity.n, c.n) << c.include;
        if (!c.include) {
            EXPECT_EQ(humidity.mean, 45.0);
            EXPECT_EQ(humidity.max, 46.0);
            ASSERT_TRUE(humidity.cpk.has_value());
            EXPECT_NEAR(*humidity.cpk, 15 * kD2 / 6, 1e-9);
        } else {
            EXPECT_EQ(humidity.max, 649.0);
        }
        const std::string text = stats_text(groups, "");
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        const std::string json = stats_json(groups, "");
        EXPECT_NE(json.find("\"errored\": 1,\n    \"sensor_failed\": 2,\n    "
                            "\"errors_in_capability\": " +
                            std::string(c.include ? "true" : "false")),
                  std::string::npos)
            << json;
        EXPECT_NE(stats_page(groups, "", {}).find(c.page), std::string::npos);
    }
}

TEST(LineStatsTest, AFigureNotFiniteOrTooLargeToSumIsLeftOutAndCounted) {
    std::vector<LineRun> runs = steady_runs();
    for (const double crafted : {1.7e308, -1.7e308, kInf, -kInf, std::nan(""), 1e101}) {
        runs.insert(runs.begin() + 5, humidity_run("pass", crafted, 40, 50));
    }
    const std::vector<GroupStats> groups = line_stats(runs, "");
    ASSERT_EQ(groups.size(), 1U);
    const MeasurementStats& humidity = groups[0].versions.at(0).measurements.at(0);
    EXPECT_EQ(humidity.n, kMinCapabilityRuns);
    EXPECT_EQ(humidity.not_finite, 6U);
    EXPECT_EQ(humidity.mean, 45.0);
    ASSERT_TRUE(humidity.cpk.has_value());
    EXPECT_NEAR(*humidity.cpk, 15 * kD2 / 6, 1e-9);
    ASSERT_TRUE(humidity.ppk.has_value());
    EXPECT_TRUE(std::isfinite(*humidity.ppk));
    const std::string text = stats_text(groups, "");
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  humidity: 6 figures left out (not finite, or beyond 1e+100)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(stats_json(groups, "").find("\"not_finite\": 6"), std::string::npos);
    EXPECT_NE(stats_page(groups, "", {}).find("6 figures left out"), std::string::npos);
}

TEST(LineStatsTest, ALimitNotFiniteIsNoLimitAndGivesNoInfiniteCpk) {
    // A crafted store's limits of -inf..inf: no limit at all, not a Cpk of inf.
    std::vector<LineRun> runs = steady_runs();
    for (LineRun& run : runs) {
        run.figures[0].low = -kInf;
        run.figures[0].high = kInf;
    }
    const std::vector<GroupStats> groups = line_stats(runs, "");
    ASSERT_EQ(groups.size(), 1U);
    const MeasurementStats& humidity = groups[0].versions.at(0).measurements.at(0);
    EXPECT_FALSE(humidity.low.has_value());
    EXPECT_FALSE(humidity.high.has_value());
    EXPECT_FALSE(humidity.cpk.has_value());
    EXPECT_EQ(stats_text(groups, "").find("inf"), std::string::npos);
}

}  // namespace
}  // namespace adda
