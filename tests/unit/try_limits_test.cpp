// SPDX-License-Identifier: GPL-2.0-or-later
// A candidate limit set judged on a run's stored figures: the verdict it gives, by the rule the
// run itself was judged by, and the checks that decide it.
#include "line/try_limits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "formats/number_text.h"

namespace adda {
namespace {

// A run as --stats reads it, its humidity between lo and hi, its noise given, judged by
// 30..60 %RH and a noise of at most 20 counts.
LineRun humidity_run(const std::string& verdict, double lo, double hi, double noise = 5) {
    LineRun run;
    run.uuid = "run";
    run.serial = "SN1";
    run.part = "P-12";
    run.attempt = 1;
    run.verdict = verdict;
    run.figures = {{"humidity.min", lo, 30.0, 60.0},
                   {"humidity.max", hi, 30.0, 60.0},
                   {"humidity.mean", (lo + hi) / 2, std::nullopt, std::nullopt},
                   {"noise", noise, std::nullopt, 20.0}};
    return run;
}

RunLimits candidate(std::optional<double> lo, std::optional<double> hi,
                    std::optional<std::uint32_t> noise = std::nullopt) {
    RunLimits limits;
    limits.humidity = RangeLimit{lo, hi, lo ? "lo" : "", hi ? "hi" : ""};
    limits.noise = noise;
    return limits;
}

TEST(TryLimitsTest, TheCandidateJudgesTheStoredFiguresAsTheRunWasJudged) {
    struct Case {
        const char* what;
        LineRun run;
        RunLimits limits;
        const char* verdict;
        std::vector<std::string> checks;  // what the candidate fails
    };
    LineRun no_figures = humidity_run("fail", 40, 50);
    no_figures.figures.clear();
    const std::vector<Case> cases = {
        {"inside the candidate", humidity_run("pass", 40, 50), candidate(35, 55), "pass", {}},
        {"on the candidate's bound", humidity_run("pass", 40, 50), candidate(40, 50), "pass", {}},
        {"the highest reading above it",
         humidity_run("pass", 40, 52),
         candidate(35, 50),
         "fail",
         {"humidity 52"}},
        {"the whole run above it: the highest is shown",
         humidity_run("pass", 51, 53),
         candidate(35, 50),
         "fail",
         {"humidity 53"}},
        {"the lowest below it",
         humidity_run("pass", 33, 45),
         candidate(35, 50),
         "fail",
         {"humidity 33"}},
        {"a fail of its own set passes a looser one",
         humidity_run("fail", 28, 40),
         candidate(25, 50),
         "pass",
         {}},
        {"a span over the candidate's counts",
         humidity_run("pass", 40, 50, 12),
         candidate(30, 60, 10),
         "fail",
         {"noise 12"}},
        {"the sensor's range whatever the candidate",
         humidity_run("fail", -1, 50),
         candidate(std::nullopt, std::nullopt),
         "fail",
         {"sensor -1"}},
        {"a fail its limits do not explain stays one", no_figures, candidate(0, 100), "fail", {}},
        {"an error is no verdict of limits",
         humidity_run("error", 40, 70),
         candidate(0, 100),
         "error",
         {}},
        {"a run never completed stays so",
         humidity_run("running", 40, 70),
         candidate(0, 100),
         "running",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tried_verdict(c.run, c.limits), c.verdict);
        EXPECT_EQ(failed_checks(c.run, c.limits), c.checks);
    }
}

TEST(TryLimitsTest, TheRunsOwnLimitsAreReadBackFromItsFigures) {
    const LineRun run = humidity_run("fail", 28, 40);
    EXPECT_EQ(failed_checks(run, stored_limits(run)), std::vector<std::string>{"humidity 28"});
    const RunLimits own = stored_limits(run);
    ASSERT_TRUE(own.humidity && own.noise);
    EXPECT_EQ(*own.humidity->lo, 30.0);
    EXPECT_EQ(*own.humidity->hi, 60.0);
    EXPECT_EQ(*own.noise, 20U);
}

TEST(TryLimitsTest, TheJsonGivesAStoredSerialThatIsNotUtf8WithReplacementCharacters) {
    // A SQLite store written by another program may hold any bytes in a serial.
    LineRun run = humidity_run("pass", 40, 52);
    run.serial = "S\xff\xfe";
    const TriedLimits tried = try_limits({run}, {}, candidate(35, 50));
    ASSERT_EQ(tried.changed.size(), 1U);
    std::string json;
    ASSERT_NO_THROW(json = try_limits_json(tried));
    const nlohmann::json parsed = nlohmann::json::parse(json);
    EXPECT_EQ(parsed["changed"][0]["serial"], "S\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(TryLimitsTest, ACapabilityTooLargeForItsColumnIsShownWhole) {
    // Limits a hundred orders of magnitude beyond the spread give a Cpk of 1e+98 and more:
    // its text must read back as the number, not its first 63 digits.
    MeasurementStats m;
    m.name = "humidity";
    m.n = 40;
    m.low = 30.0;
    m.high = 60.0;
    m.cpk = 2.82e98;
    m.ppk = 2.82e98;
    TriedLimits tried;
    // The candidate's columns come last in a row: the row is never cut.
    tried.sets.push_back({"limit set x version 1", {m}, {m}});
    const std::string text = try_limits_text(tried);
    const std::size_t at = text.find("  humidity ");
    ASSERT_NE(at, std::string::npos) << text;
    std::istringstream row(text.substr(at));
    std::string name, n, limits, cpk, ppk, candidate, cpk_now, ppk_now;
    row >> name >> n >> limits >> cpk >> ppk >> candidate >> cpk_now >> ppk_now;
    for (const std::string& shown : {cpk, ppk, cpk_now, ppk_now}) {
        EXPECT_DOUBLE_EQ(std::stod(shown), 2.82e98) << text;
    }
    EXPECT_DOUBLE_EQ(std::stod(fixed(-1.5e300, 0)), -1.5e300);
}

}  // namespace
}  // namespace adda
