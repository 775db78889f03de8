// SPDX-License-Identifier: GPL-2.0-or-later
// The outcome every report of a run formats: its exit status, the limits as text, and the
// reports written before the first reading.
#include "unattended/run_outcome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>

#include "services/exit_status.h"
#include "unattended/run_report.h"

namespace adda {

namespace {

RangeLimit range(const char* text) {
    RangeLimit parsed;
    std::string error;
    EXPECT_TRUE(parse_range_limit("--range", text, parsed, error)) << error;
    return parsed;
}

// One reading of 45 %RH and 4 V.
RunResult one_reading(const RunLimits& limits) {
    RunResult result;
    result.tally = RunTally(limits);
    result.tally.add(RunReading{2048, 4.0, 45});
    return result;
}

}  // namespace

// The status once the results are out: a signal's before all, then a result not written, then
// a check missed.
TEST(RunOutcome, TheExitStatusAfterTheResults) {
    RunLimits below;
    below.humidity = range(":40");
    struct Case {
        const char* what;
        bool failed;
        int signal;
        int written;
        int status;
    };
    const Case cases[] = {
        {"passed", false, 0, exit_status::kPassed, exit_status::kPassed},
        {"a limit missed", true, 0, exit_status::kPassed, exit_status::kLimitFailed},
        {"a limit missed, a report not written", true, 0, exit_status::kNoAccess,
         exit_status::kNoAccess},
        {"passed, a report not written", false, 0, exit_status::kNoAccess, exit_status::kNoAccess},
        {"a limit missed, cut short", true, SIGINT, exit_status::kPassed, 128 + SIGINT},
        {"cut short, a report not written", false, SIGTERM, exit_status::kNoAccess, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult result = one_reading(c.failed ? below : RunLimits{});
        result.signal = c.signal;
        EXPECT_EQ(run_exit_status(result, c.written), c.status);
    }
}

// A run cut short says by which signal, by its name.
TEST(RunOutcome, ARunCutShortNamesItsSignal) {
    struct Case {
        int signal;
        std::string name;
    };
    const Case cases[] = {{SIGINT, "SIGINT"},
                          {SIGTERM, "SIGTERM"},
                          {SIGHUP, "SIGHUP"},
                          {SIGALRM, "SIGALRM"},
                          {SIGUSR1, "signal " + std::to_string(SIGUSR1)}};
    for (const Case& c : cases) {
        RunResult result = one_reading(RunLimits{});
        result.signal = c.signal;
        EXPECT_EQ(verdict_line(result), "INCOMPLETE: ended by " + c.name + " after 1 readings");
    }
}

// Each limit and band given, as given and in words, humidity, voltage, then noise.
TEST(RunOutcome, TheLimitsAsGivenAndInWords) {
    RunLimits limits;
    limits.humidity = range("30:60");
    limits.warn_humidity = range(":55");
    limits.voltage = range("1.5:");
    limits.noise = 40;
    limits.warn_noise = 30;
    const RunOutcome outcome = run_outcome(one_reading(limits));
    struct Want {
        const char* check;
        bool band;
        const char* given;
        const char* words;
    };
    const Want wants[] = {{"humidity", false, "30:60", "30 to 60 %RH"},
                          {"humidity", true, ":55", "at most 55 %RH"},
                          {"voltage", false, "1.5:", "at least 1.5 V"},
                          {"noise", false, "40", "40 counts"},
                          {"noise", true, "30", "30 counts"}};
    ASSERT_EQ(outcome.limits.size(), std::size(wants));
    for (std::size_t i = 0; i < std::size(wants); ++i) {
        SCOPED_TRACE(wants[i].given);
        EXPECT_STREQ(outcome.limits[i].check, wants[i].check);
        EXPECT_EQ(outcome.limits[i].band, wants[i].band);
        EXPECT_EQ(outcome.limits[i].given, wants[i].given);
        EXPECT_EQ(outcome.limits[i].words, wants[i].words);
    }
    EXPECT_EQ(limit_text(outcome, "voltage", true), nullptr);
    EXPECT_EQ(limit_text(outcome, "noise", true), &outcome.limits[4]);
}

// A running run's reports read as a run that did not finish, and the run's own error is
// untouched: once it runs no more, its reports are its own again.
TEST(RunOutcome, ARunningRunReadsAsNotFinished) {
    RunLimits limits;
    limits.humidity = range("30:60");
    RunResult result = one_reading(limits);
    result.running = true;
    EXPECT_FALSE(result.complete());
    EXPECT_EQ(result.verdict(), Verdict::Error);
    EXPECT_EQ(run_outcome(result).line, std::string("ERROR: ") + kRunNotFinished);
    EXPECT_EQ(run_outcome(result).not_checked,
              std::string("not checked over the whole run: ") + kRunNotFinished);
    EXPECT_EQ(nlohmann::json::parse(json_summary(result))["error"], kRunNotFinished);
    EXPECT_NE(junit_report(result).find(std::string("<error type=\"error\" message=\"") +
                                        kRunNotFinished + "\"/>"),
              std::string::npos);
    EXPECT_TRUE(result.error.empty());
    result.running = false;
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(run_outcome(result).line, "PASS");
    EXPECT_TRUE(nlohmann::json::parse(json_summary(result))["error"].is_null());
}

}  // namespace adda
