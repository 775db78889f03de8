// SPDX-License-Identifier: GPL-2.0-or-later
// Marginal bands: a run inside its limits but outside a band passes and says how close it came;
// the bounds are inclusive, as the limits' are, and a band must lie inside its limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "programs/option_conflicts.h"
#include "unattended/run_options.h"
#include "unattended/run_outcome.h"
#include "unattended/run_report.h"
#include "unattended/run_result.h"

namespace adda {

namespace {

// Drives marginal bands through option checking, tallying and both report formats. Limits are
// written as the command line's own range text and parsed by the real parser, so the bounds'
// spelling can be checked in messages. The verdict test passes one set of limits first to the
// option check and then to a tally fed with three fixed readings, whose extremes sit exactly on
// several of the tested bounds. The report test feeds the same readings straight to the JSON and
// JUnit writers, and the last test takes no readings, looking only at which band and limit pairs
// are accepted.
std::optional<RangeLimit> range(const char* text) {
    if (text == nullptr) {
        // A null text stands for an option that was not given, so a table row can leave a limit or
        // band unset.
        return std::nullopt;
    }
    RangeLimit parsed;
    std::string error;
    // A fatal ASSERT cannot be used in a function that returns a value, so a bad text is reported
    // here and the test carries on with whatever was parsed.
    EXPECT_TRUE(parse_range_limit("--range", text, parsed, error)) << error;
    return parsed;
}

// Samples 1152, 1280 and 1536: 2.25, 2.5 and 3 V; 11, 38 and 94 %RH; the samples span
// 128 counts after the second and 384 after the third.
RunResult three_readings(const RunLimits& limits) {
    RunResult result;
    result.tally = RunTally(limits);
    for (const std::int16_t sample : {1152, 1280, 1536}) {
        // 512 counts make one volt, and the three quotients are exact in binary, so bounds such as
        // 2.25 and 3 can be met exactly.
        const double volts = sample / 512.0;
        // The cast drops the fraction: 2.25 V gives 100 / 9 = 11.1, kept as 11, and 3 V gives 850
        // / 9 = 94.4, kept as 94. The expected messages count readings against these whole
        // numbers.
        const auto humidity = static_cast<std::int16_t>(
            static_cast<double>(static_cast<float>((volts - 2.15) * 1000.0)) / 9.0);
        result.tally.add(RunReading{sample, volts, humidity});
    }
    return result;
}

}  // namespace

TEST(MarginalBands, VerdictsWithInclusiveBounds) {
    struct Case {
        const char* humidity;
        const char* warn_humidity;
        const char* voltage;
        const char* warn_voltage;
        std::optional<std::uint32_t> noise;
        std::optional<std::uint32_t> warn_noise;
        const char* verdict;
    };
    const std::nullopt_t none = std::nullopt;
    // Bounds one step apart show the inclusive edge: 94 passes a band ending at 94 but is marginal
    // at 93. The noise rows do the same with the span: 384 is within 384 and above 383, while 127
    // is passed by both 128 and 384, hence 2 of 3 readings.
    const Case cases[] = {
        {"0:100", "11:94", nullptr, nullptr, none, none, "PASS"},
        {"0:100", "12:94", nullptr, nullptr, none, none,
         "PASS (marginal: 1 of 3 readings below 12 %RH)"},
        {"0:100", "11:93", nullptr, nullptr, none, none,
         "PASS (marginal: 1 of 3 readings above 93 %RH)"},
        {"11:94", "12:93", nullptr, nullptr, none, none,
         "PASS (marginal: 2 of 3 readings outside 12 to 93 %RH (1 above, 1 below))"},
        {":94", ":38", nullptr, nullptr, none, none,
         "PASS (marginal: 1 of 3 readings above 38 %RH)"},
        {"11:", "38:", nullptr, nullptr, none, none,
         "PASS (marginal: 1 of 3 readings below 38 %RH)"},
        // A reading beyond the limit fails: it is never counted as marginal too.
        {"12:100", "30:", nullptr, nullptr, none, none, "FAIL: 1 of 3 readings below 12 %RH"},
        {nullptr, nullptr, "2:3", "2.25:3", none, none, "PASS"},
        {nullptr, nullptr, "2:3", "2.25001:2.99999", none, none,
         "PASS (marginal: 2 of 3 readings outside 2.25001 to 2.99999 V (1 above, 1 below))"},
        {nullptr, nullptr, nullptr, nullptr, 384, 384, "PASS"},
        {nullptr, nullptr, nullptr, nullptr, 384, 383,
         "PASS (marginal: noise of 384 counts above 383 counts in 1 of 3 readings)"},
        {nullptr, nullptr, nullptr, nullptr, 384, 127,
         "PASS (marginal: noise of 384 counts above 127 counts in 2 of 3 readings)"},
        {nullptr, nullptr, nullptr, nullptr, 383, 127,
         "FAIL: noise of 384 counts above 383 counts in 1 of 3 readings"},
        {"0:100", "12:93", "2:3", "2.25:2.5", 400, 300,
         "PASS (marginal: 2 of 3 readings outside 12 to 93 %RH (1 above, 1 below); 1 of 3 "
         "readings above 2.5 V; noise of 384 counts above 300 counts in 1 of 3 readings)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        RunLimits limits;
        limits.humidity = range(c.humidity);
        limits.warn_humidity = range(c.warn_humidity);
        limits.voltage = range(c.voltage);
        limits.warn_voltage = range(c.warn_voltage);
        limits.noise = c.noise;
        limits.warn_noise = c.warn_noise;
        RunOptions options;
        // Matches the number of readings that three_readings adds.
        options.samples = 3;
        options.limits = limits;
        std::string error;
        // Each row must be a combination the options accept, band inside limit, before its verdict
        // means anything. A refused row ends the whole test, so the rows after it do not run.
        ASSERT_TRUE(check_run_options(options, error)) << error;
        const RunResult result = three_readings(limits);
        EXPECT_EQ(verdict_line(result), c.verdict);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: a marginal row must still have the verdict Pass.
        EXPECT_EQ(result.verdict(),
                  std::string(c.verdict).rfind("PASS", 0) == 0 ? Verdict::Pass : Verdict::Fail);
    }
}

TEST(MarginalBands, InTheJsonSummaryAndTheJunitReport) {
    RunLimits limits;
    limits.humidity = range("0:100");
    limits.warn_humidity = range(":93");
    limits.noise = 400;
    limits.warn_noise = 300;
    RunResult result = three_readings(limits);
    result.program = "adda_test";
    result.card = RunCard{"0000:01:04.0", 0xE000, 11};
    const auto json = nlohmann::json::parse(json_summary(result));
    // The humidity of 94 is over the band's 93 and the span of 384 over 300, yet the verdict stays
    // a pass and both go under marginal, not failures.
    EXPECT_EQ(json["verdict"], "pass");
    EXPECT_EQ(json["failures"], nlohmann::json::array());
    EXPECT_EQ(json["marginal"], nlohmann::json::parse(R"([
        {"limit": "humidity", "readings": 1, "message": "1 of 3 readings above 93 %RH"},
        {"limit": "noise", "readings": 1,
         "message": "noise of 384 counts above 300 counts in 1 of 3 readings"}])"));
    // The side left open in :93 is written as null, so the pair keeps its low, high order.
    EXPECT_EQ(json["limits"]["warn_humidity"], nlohmann::json::parse("[null, 93.0]"));
    // The parsed document is const, so indexing cannot add a missing key: a band that was not
    // given must still be present, as null.
    EXPECT_EQ(json["limits"]["warn_voltage"], nullptr);
    EXPECT_EQ(json["limits"]["warn_noise"], 300);

    // Set after the JSON was built, so only the JUnit report can show it.
    result.host = "bench-3";
    const std::string xml = junit_report(result);
    EXPECT_NE(xml.find("failures=\"0\""), std::string::npos) << xml;
    // The element closes itself, so a marginal check carries no failure child.
    EXPECT_NE(xml.find("<testcase name=\"humidity\" classname=\"adda_test 0000:01:04.0.loopback\" "
                       "time=\"0.000\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<property name=\"marginal\" value=\"1 of 3 readings above 93 %RH; noise "
                       "of 384 counts above 300 counts in 1 of 3 readings\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<property name=\"warn.humidity\" value=\":93\"/>"), std::string::npos);
    // The search below starts here, so only text from this element on counts. Without the element
    // the position is npos, nothing is found and the check fails.
    const auto out = xml.find("<system-out>");
    EXPECT_NE(xml.find("PASS (marginal: 1 of 3 readings above 93 %RH", out), std::string::npos);
    // The marginal checks are measurements that passed, with their bands.
    EXPECT_EQ(json["measurements"][1], nlohmann::json::parse(R"({"name": "humidity",
        "value": 94.0, "low": 0.0, "high": 100.0, "warn_low": null, "warn_high": 93.0,
        "unit": "%RH", "outcome": "marginal"})"));
}

TEST(MarginalBands, ABandOutsideItsLimitIsAMisuse) {
    struct Case {
        const char* humidity;
        const char* warn;
        const char* error;  // nullptr: taken
    };
    // The accepted rows include a band equal to its limit and bands with one open side. An open
    // side does not excuse the other: 61: is refused because 61 is already above the limit's 60.
    const Case cases[] = {
        {"30:60", "35:55", nullptr},
        {"30:60", "30:60", nullptr},
        {"30:60", ":55", nullptr},
        {"30:60", "35:", nullptr},
        {":60", "30:", nullptr},
        {"30:", ":55", nullptr},
        {"30:60", "25:55", "--warn-humidity: '25:55' is not inside --expect-humidity '30:60'"},
        {"30:60", "35:65", "--warn-humidity: '35:65' is not inside --expect-humidity '30:60'"},
        {"30:60", "61:", "--warn-humidity: '61:' is not inside --expect-humidity '30:60'"},
        {"30:60", ":29", "--warn-humidity: ':29' is not inside --expect-humidity '30:60'"},
        {"30:", "20:", "--warn-humidity: '20:' is not inside --expect-humidity '30:'"},
        {nullptr, "35:55",
         "--warn-humidity marks readings close to a limit: give --expect-humidity too"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warn);
        RunOptions options;
        options.samples = 1;
        options.limits.humidity = range(c.humidity);
        options.limits.warn_humidity = range(c.warn);
        std::string error;
        EXPECT_EQ(check_run_options(options, error), c.error == nullptr);
        // The message is compared only for refused rows; an accepted row says nothing about the
        // error text.
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error);
        }
    }
    RunOptions voltage;
    voltage.samples = 1;
    voltage.limits.voltage = range("2:3");
    // Only the high side is out, by 0.01 V, and that is enough to refuse the band.
    voltage.limits.warn_voltage = range("2.1:3.01");
    std::string error;
    EXPECT_FALSE(check_run_options(voltage, error));
    EXPECT_EQ(error, "--warn-voltage: '2.1:3.01' is not inside --expect-voltage '2:3'");

    RunOptions noise;
    noise.samples = 1;
    noise.limits.noise = 8;
    // A noise band is a single upper count and may equal its limit: 8 against 8 is taken, 9
    // against 8 is not.
    noise.limits.warn_noise = 8;
    EXPECT_TRUE(check_run_options(noise, error)) << error;
    noise.limits.warn_noise = 9;
    EXPECT_FALSE(check_run_options(noise, error));
    EXPECT_EQ(error, "--warn-noise: '9' is not inside --expect-noise '8'");
    // The band of 9 stays set, so the refusal now comes from the absent limit. The error string
    // still holds the previous message, which the check must replace.
    noise.limits.noise.reset();
    EXPECT_FALSE(check_run_options(noise, error));
    EXPECT_EQ(error, "--warn-noise marks readings close to a limit: give --expect-noise too");
}

}  // namespace adda
