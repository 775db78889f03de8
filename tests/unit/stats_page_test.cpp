// SPDX-License-Identifier: GPL-2.0-or-later
// The control rules of the --stats page on planted patterns, and the page's charts.
#include "line/stats_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adda {
namespace {

TEST(NelsonRulesTest, MarksThePointsThatBreakTheFirstFourRules) {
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
        {"nothing at all", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nelson_rules(c.points, 0.0, 1.0), c.marks) << c.pattern;
    }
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
    const std::string page = stats_page({group}, "", {{"2026-03-02", 4, 4, 0.5, 0.75}});
    EXPECT_NE(page.find("data-kind=\"individuals\""), std::string::npos);
    EXPECT_NE(page.find("data-kind=\"moving-range\""), std::string::npos);
    EXPECT_NE(page.find("<line class=\"limit\" data-value=\"60\""), std::string::npos);
    EXPECT_NE(page.find("<line class=\"centre\" data-value=\"41\""), std::string::npos);
    EXPECT_NE(page.find("data-day=\"2026-03-02\" data-yield=\"0.75\""), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace adda
