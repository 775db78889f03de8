// SPDX-License-Identifier: GPL-2.0-or-later
// The table of measurements: its rows agree with each other (a row added half-way fails here,
// not in a report), a check's limit in words, and the one rule of a check's and a figure's
// outcome with its words in the reports and in the store.
#include "measurements/measurements.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace adda {
namespace {

TEST(Measurements, EveryRowNamesWhatTheOtherTablesHold) {
    std::set<std::string> figures;
    for (const FigureRow& figure : kFigures) {
        EXPECT_TRUE(figures.insert(figure.name).second) << "two figures " << figure.name;
        EXPECT_EQ(figure_name(figure.quantity, figure.statistic), std::string(figure.name));
        if (figure.check != nullptr) {
            const CheckRow* check = check_row(figure.check);
            ASSERT_NE(check, nullptr) << figure.name << " is kept with no check " << figure.check;
            EXPECT_EQ(check->quantity, figure.quantity) << figure.name;
        }
    }
    std::set<std::string> checks;
    for (const CheckRow& check : kChecks) {
        EXPECT_TRUE(checks.insert(check.name).second) << "two checks " << check.name;
        // A row left out of the table's count would be a check with no name and no limits.
        EXPECT_STRNE(check.name, "");
        EXPECT_NE(check.given, nullptr) << check.name;
        EXPECT_EQ(check_row(check.name), &check);
    }
    // Each check a limit may be given for is kept with its limit, and has its point for the
    // line's figures, both among the figures the store keeps.
    for (const CheckRow& check : user_checks()) {
        SCOPED_TRACE(check.name);
        ASSERT_NE(limit_figure_name(check), nullptr);
        ASSERT_NE(point_figure_name(check), nullptr);
        EXPECT_EQ(figures.count(limit_figure_name(check)), 1u);
        EXPECT_EQ(figures.count(point_figure_name(check)), 1u);
    }
    // The statistics table's rows are indexed by their quantity.
    for (std::size_t i = 0; i < std::size(kQuantities); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(kQuantities[i].quantity), i) << kQuantities[i].name;
        EXPECT_EQ(&quantity_row(kQuantities[i].quantity), &kQuantities[i]);
    }
    EXPECT_EQ(check_row("temperature"), nullptr);
    EXPECT_STREQ(kChecks[0].name, "sensor");
    EXPECT_EQ(user_checks().begin(), &kChecks[1]);
}

TEST(Measurements, ALimitInWords) {
    const RangeLimit both{30.0, 60.0, "30", "60"};
    const RangeLimit low{1.5, std::nullopt, "1.5", ""};
    const RangeLimit high{std::nullopt, 40.0, "", "40"};
    struct Case {
        const char* check;
        const RangeLimit& limit;
        const char* words;
    };
    const Case cases[] = {{"humidity", both, "30 to 60 %RH"},
                          {"voltage", low, "at least 1.5 V"},
                          {"humidity", high, "at most 40 %RH"},
                          {"noise", high, "40 counts"}};
    for (const Case& c : cases) {
        EXPECT_EQ(limit_words(*check_row(c.check), c.limit), c.words) << c.check;
    }
    EXPECT_EQ(range_words(high, "counts"), "at most 40 counts");
}

TEST(Measurements, TheSpanLimitIsItsCountsAsGiven) {
    RunLimits limits;
    limits.noise = 40;
    const CheckLimits noise = check_limits(*check_row("noise"), limits);
    ASSERT_TRUE(noise.limit);
    EXPECT_FALSE(noise.limit->lo);
    EXPECT_EQ(noise.limit->hi, 40.0);
    EXPECT_EQ(noise.limit->hi_text, "40");
    EXPECT_FALSE(noise.band);
    // The sensor's range is its own, whatever the run's limits.
    const CheckLimits sensor = check_limits(kChecks[0], limits);
    ASSERT_TRUE(sensor.limit);
    EXPECT_EQ(sensor.limit->lo, 0.0);
    EXPECT_EQ(sensor.limit->hi, 100.0);
}

// What a check puts into a run's limits it reads back, and no other check sees it.
TEST(Measurements, EachChecksLimitsGoInAndComeBackOut) {
    EXPECT_FALSE(RunLimits{}.any());
    for (const CheckRow& check : user_checks()) {
        SCOPED_TRACE(check.name);
        const RangeLimit limit{std::nullopt, 40.0, "", "40"};
        const RangeLimit band{std::nullopt, 30.0, "", "30"};
        RunLimits limits;
        check.take(limits, {limit, band});
        EXPECT_TRUE(limits.any());
        const CheckLimits read = check_limits(check, limits);
        ASSERT_TRUE(read.limit && read.band);
        EXPECT_EQ(read.limit->hi, 40.0);
        EXPECT_EQ(read.limit->hi_text, "40");
        EXPECT_EQ(read.band->hi, 30.0);
        for (const CheckRow& other : user_checks()) {
            if (&other != &check) {
                EXPECT_FALSE(check_limits(other, limits).limit) << other.name;
                EXPECT_FALSE(check_limits(other, limits).band) << other.name;
            }
        }
        RunLimits band_alone;
        check.take(band_alone, {std::nullopt, band});
        EXPECT_TRUE(band_alone.any());
    }
}

TEST(Measurements, AnOutcomeAndItsWords) {
    struct Case {
        bool missed;
        bool marginal;
        bool whole;
        const char* reported;
        const char* stored;
    };
    const Case cases[] = {
        {true, false, true, "fail", "fail"},
        {true, true, false, "fail", "fail"},
        {false, true, true, "marginal", "marginal"},
        {false, false, true, "pass", "pass"},
        {false, true, false, "not checked", "skipped"},
        {false, false, false, "not checked", "skipped"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = check_outcome(c.missed, c.marginal, c.whole);
        EXPECT_STREQ(outcome_word(outcome), c.reported) << c.missed << c.marginal << c.whole;
        EXPECT_STREQ(stored_outcome_word(outcome), c.stored) << c.missed << c.marginal << c.whole;
    }
}

TEST(Measurements, AFigureAgainstItsLimitAndBand) {
    const CheckLimits limits{RangeLimit{30.0, 60.0, "30", "60"},
                             RangeLimit{35.0, 55.0, "35", "55"}};
    struct Case {
        const char* what;
        std::optional<double> value;
        CheckLimits limits;
        bool whole;
        Outcome outcome;
    };
    const Case cases[] = {
        {"no reading", std::nullopt, limits, true, Outcome::NotChecked},
        {"no limit", 45.0, CheckLimits{}, true, Outcome::NotChecked},
        {"below the limit", 29.0, limits, true, Outcome::Fail},
        {"above the limit, the run cut short", 61.0, limits, false, Outcome::Fail},
        {"in the band", 57.0, limits, true, Outcome::Marginal},
        {"in the band, the run cut short", 57.0, limits, false, Outcome::NotChecked},
        {"on the band's edge", 55.0, limits, true, Outcome::Pass},
        {"inside, the run cut short", 45.0, limits, false, Outcome::NotChecked},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(figure_outcome(c.value, c.limits, c.whole), c.outcome) << c.what;
    }
}

// A band's open side takes its limit's bound: the options and the limit file refuse the same.
TEST(Measurements, ABandInsideItsLimit) {
    const auto range = [](std::optional<double> lo, std::optional<double> hi) {
        return RangeLimit{lo, hi, "", ""};
    };
    struct Case {
        const char* what;
        RangeLimit band;
        RangeLimit limit;
        bool inside;
    };
    const Case cases[] = {
        {"inside", range(35, 55), range(30, 60), true},
        {"on the limit's edges", range(30, 60), range(30, 60), true},
        {"below the limit", range(25, 55), range(30, 60), false},
        {"above the limit", range(35, 65), range(30, 60), false},
        {"one side, the other the limit's", range(35, std::nullopt), range(30, 60), true},
        {"its low side above the limit's high", range(65, std::nullopt), range(30, 60), false},
        {"its low side above its high", range(50, 40), range(30, 60), false},
        {"a bound where the limit is open", range(std::nullopt, 55), range(30, std::nullopt), true},
        {"the limit's open side left open", range(35, std::nullopt), range(std::nullopt, 60), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(band_inside(c.band, c.limit), c.inside) << c.what;
    }
}

}  // namespace
}  // namespace adda
