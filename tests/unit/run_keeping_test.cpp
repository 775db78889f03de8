// SPDX-License-Identifier: GPL-2.0-or-later
// A run's result as the store keeps it: its figures with their limits and outcomes, its
// identity, and its command line.
#include "keeping/run_keeping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace adda {
namespace {

// A side passed as std::nullopt stays open, so range(std::nullopt, 36) sets only an upper limit.
RangeLimit range(std::optional<double> lo, std::optional<double> hi) {
    RangeLimit r;
    r.lo = lo;
    r.hi = hi;
    return r;
}

// A run of three readings: 35, 36 and 37 %RH, samples 1262 to 1280 (a span of 18).
RunResult run_of(const RunLimits& limits) {
    RunResult result;
    result.program = "adda_test";
    result.version = "1.1.0";
    result.host = "bench-1";
    result.card = RunCard{"0000:01:04.0", 0xE000, 11};
    // The tally takes its limits when it is built, so this replaces the default one before the
    // first reading goes in. Assigned after the loop, it would throw the readings away.
    result.tally = RunTally(limits);
    for (const auto& [sample, humidity] :
         std::vector<std::pair<std::int16_t, std::int16_t>>{{1262, 35}, {1270, 36}, {1280, 37}}) {
        // The divisor is a double to keep the fraction: 1262 / 512.0 is 2.46484375, where integer
        // division would give 2.
        result.tally.add(RunReading{sample, sample / 512.0, humidity});
    }
    return result;
}

// The reference points into the caller's vector and holds only as long as that vector does.
const StoredFigure& figure(const std::vector<StoredFigure>& figures, const std::string& name) {
    for (const StoredFigure& f : figures) {
        if (f.name == name) {
            return f;
        }
    }
    ADD_FAILURE() << "no figure " << name;
    // ADD_FAILURE does not leave the function, so something must still be returned. Being static,
    // this figure outlives the call.
    static const StoredFigure none;
    return none;
}

// The figures of a run finished through a store in a temporary file.
std::vector<StoredFigure> kept_figures(const RunResult& result) {
    TempDir dir("adda-keeping");
    std::string error;
    RunKeeping keeping(open_store({dir.path() + "/runs.db", ""}, error));
    // The run is copied to give it a serial, which the history is asked for below.
    RunResult named = result;
    named.serial = "SN-1";
    EXPECT_TRUE(keeping.start(named, error)) << error;
    EXPECT_TRUE(keeping.finish(named, error)) << error;
    std::vector<StoredRun> runs;
    // The history is read through a second store opened on the same path, so the figures come from
    // what was written and not from what keeping holds in memory.
    EXPECT_TRUE(open_store({dir.path() + "/runs.db", ""}, error)->history("SN-1", "", runs, error));
    // With no run stored the list is empty, and figure() then reports the missing name instead of
    // runs[0] reading past the end.
    return runs.empty() ? std::vector<StoredFigure>{} : runs[0].figures;
}

// The readings stay the same and only the limits change. A cut short run turns a pass into
// skipped, as later readings might have missed the limit, but a limit already missed stays a fail.
TEST(RunKeeping, EachFigureCarriesItsLimitBandAndOutcome) {
    struct Case {
        const char* name;
        RunLimits limits;
        bool complete;
        const char* figure;
        const char* outcome;
    };
    RunLimits within;
    within.humidity = range(30, 40);
    // The band lies inside the limit: the lowest reading, 35, is within 30 to 40 but under 36, so
    // it is marginal, while the highest, 37, passes. Each figure is judged by itself.
    RunLimits band = within;
    band.warn_humidity = range(36, 39);
    RunLimits above;
    above.humidity = range(std::nullopt, 36);
    RunLimits noisy;
    noisy.noise = 16;
    RunLimits quiet;
    // The span of 18 is within 20 but over the warning at 10, which makes it marginal; against the
    // 16 above it fails.
    quiet.noise = 20;
    quiet.warn_noise = 10;
    const Case cases[] = {
        {"no limit", RunLimits{}, true, "humidity.min", "skipped"},
        {"within", within, true, "humidity.max", "pass"},
        {"within, run cut short", within, false, "humidity.max", "skipped"},
        {"below the band", band, true, "humidity.min", "marginal"},
        {"inside the band", band, true, "humidity.max", "pass"},
        {"above the limit", above, true, "humidity.max", "fail"},
        {"above the limit, run cut short", above, false, "humidity.max", "fail"},
        {"too noisy", noisy, true, "noise", "fail"},
        {"marginally noisy", quiet, true, "noise", "marginal"},
    };
    for (const Case& c : cases) {
        RunResult result = run_of(c.limits);
        if (!c.complete) {
            // A signal other than zero marks the run as cut short.
            result.signal = 2;
        }
        // The vector is a temporary that lives until the comparison is done, so the reference
        // figure() returns still holds here.
        EXPECT_EQ(figure(kept_figures(result), c.figure).outcome, c.outcome) << c.name;
    }
}

TEST(RunKeeping, FiguresAreTheRunsOwn) {
    RunLimits limits;
    limits.humidity = range(30, 40);
    limits.warn_humidity = range(31, std::nullopt);
    limits.noise = 16;
    const std::vector<StoredFigure> figures = kept_figures(run_of(limits));
    EXPECT_EQ(figure(figures, "sample.min").value, 1262);
    EXPECT_EQ(figure(figures, "sample.max").value, 1280);
    EXPECT_EQ(figure(figures, "noise").value, 18);
    // Noise has one bound, kept as the high side. The value stays 18 (1280 - 1262) although it is
    // over the limit.
    EXPECT_EQ(figure(figures, "noise").high, 16);
    EXPECT_EQ(figure(figures, "noise").unit, "counts");
    EXPECT_EQ(figure(figures, "humidity.min").value, 35);
    EXPECT_EQ(figure(figures, "humidity.min").low, 30);
    EXPECT_EQ(figure(figures, "humidity.min").high, 40);
    EXPECT_EQ(figure(figures, "humidity.min").marginal_low, 31);
    // The side of the band left open is stored as no value, not as a number.
    EXPECT_EQ(figure(figures, "humidity.min").marginal_high, std::nullopt);
    EXPECT_EQ(figure(figures, "humidity.max").value, 37);
    EXPECT_EQ(figure(figures, "humidity.max").unit, "%RH");
    // As the value line shows it: five decimals.
    EXPECT_EQ(figure(figures, "voltage.min").value, 2.46484);
    // 1280 / 512 is exactly 2.5, so rounding changes nothing here, while 2.46484375 above loses
    // its last digits.
    EXPECT_EQ(figure(figures, "voltage.max").value, 2.5);
}

TEST(RunKeeping, TheRunsIdentityGoesWithIt) {
    RunResult result = run_of(RunLimits{});
    result.serial = "SN-1";
    result.part = "P-2";
    result.lot = "L-3";
    result.operator_name = "ann";
    const StoredRun run = stored_run(result);
    EXPECT_EQ(run.serial, "SN-1");
    EXPECT_EQ(run.part, "P-2");
    EXPECT_EQ(run.lot, "L-3");
    EXPECT_EQ(run.operator_name, "ann");
    // No --station: the host's name.
    EXPECT_EQ(run.station, "bench-1");
    // A station that is given goes before the host name set in run_of.
    result.station = "line-4";
    EXPECT_EQ(stored_run(result).station, "line-4");
}

// Plain words stay bare, and an argument with a space, a quote or a semicolon goes into single
// quotes. A single quote inside closes the quoting, stands escaped and opens it again. An empty
// argument needs '' or it would vanish when read back.
TEST(RunKeeping, TheCommandLineIsOneLineAShellWouldReadBack) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"adda_test", "--samples", "3"}, "adda_test --samples 3"},
        {{"adda_test", "--serial", "a b"}, "adda_test --serial 'a b'"},
        {{"adda_test", "--serial=it's"}, "adda_test '--serial=it'\\''s'"},
        {{"adda_test", ""}, "adda_test ''"},
        {{"adda_test", "x;rm -rf /"}, "adda_test 'x;rm -rf /'"},
    };
    for (const auto& [argv, line] : cases) {
        EXPECT_EQ(command_line(argv), line);
    }
}

}  // namespace
}  // namespace adda
