// SPDX-License-Identifier: GPL-2.0-or-later
// Every report of a few runs, byte for byte, against the files kept in tests/fixtures/golden:
// the summary, the JSON, the JUnit report and the page of each run, the figures the store keeps
// of them (--history, text and JSON), the line's figures over them (--stats, text, JSON and page)
// and a limit set as --check-limits shows it. The other tests check what a report says; these
// hold how it says it, so that a change to how the reports are made changes none of their bytes.
// ADDA_GOLDEN_WRITE=1 writes the files anew instead (then read the difference before keeping it).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cards/batch_outcome.h"
#include "keeping/run_history.h"
#include "keeping/run_keeping.h"
#include "limits/limit_file.h"
#include "line/line_stats.h"
#include "line/stats_page.h"
#include "programs/stats_command.h"
#include "programs/store_commands.h"
#include "tests/support/temp_dir.h"
#include "unattended/run_chart.h"
#include "unattended/run_page.h"
#include "unattended/run_report.h"

namespace adda {
namespace {

// 2026-03-02 08:00 UTC.
constexpr std::int64_t kStartMs = 1772438400000;

RangeLimit range(const char* text) {
    RangeLimit parsed;
    std::string error;
    EXPECT_TRUE(parse_range_limit("--range", text, parsed, error)) << error;
    return parsed;
}

// Every limit and band there is: humidity 30 to 60 (band 35 to 55), voltage from 1.5 V (band
// to 4.5 V), noise at most 40 counts (band 30).
RunLimits every_limit() {
    RunLimits limits;
    limits.humidity = range("30:60");
    limits.warn_humidity = range("35:55");
    limits.voltage = range("1.5:");
    limits.warn_voltage = range(":4.5");
    limits.noise = 40;
    limits.warn_noise = 30;
    return limits;
}

struct GoldenRun {
    RunResult result;
    RunChart chart;
};

// A run of the samples given, 0.2 s apart, each with the humidity its sample gives on a
// straight line from sample 1000 (24 %RH) up.
GoldenRun run_of(const RunLimits& limits, const std::vector<std::int16_t>& samples) {
    GoldenRun run;
    RunResult& r = run.result;
    r.program = "adda_test_sim";
    r.report_program = "adda_test_sim";
    r.version = "9.9.9";
    r.simulated = true;
    r.card = RunCard{"0000:01:04.0", 0xE000, 11};
    r.serial = "SN-7";
    r.operator_name = "ana";
    r.station = "bench-2";
    r.part = "P-12";
    r.lot = "L-3";
    r.host = "host-1";
    r.command = {"adda_test_sim", "--samples", std::to_string(samples.size()), "--serial", "SN 7"};
    r.started_unix_ms = kStartMs;
    r.ended_unix_ms = kStartMs + static_cast<std::int64_t>(samples.size()) * 200;
    r.elapsed_s = static_cast<double>(samples.size()) * 0.2;
    r.planned_samples = static_cast<std::uint32_t>(samples.size());
    r.tally = RunTally(limits);
    double t = 0;
    for (const std::int16_t sample : samples) {
        const RunReading reading{sample, sample / 512.0,
                                 static_cast<std::int16_t>(24 + (sample - 1000) / 25)};
        r.tally.add(reading);
        run.chart.add(t, reading, limits);
        t += 0.2;
    }
    return run;
}

std::vector<std::int16_t> samples_from(std::int16_t first, int count, int step) {
    std::vector<std::int16_t> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<std::int16_t>(first + (i * step) % 37));
    }
    return out;
}

// The runs whose reports are kept, each by the name of its files.
std::vector<std::pair<std::string, GoldenRun>> golden_runs() {
    std::vector<std::pair<std::string, GoldenRun>> runs;
    // Within every limit, marginal on the humidity's band.
    runs.emplace_back("marginal", run_of(every_limit(), samples_from(1700, 12, 5)));
    // Above the humidity's limit and noisier than the noise's.
    runs.emplace_back("failed", run_of(every_limit(), {1800, 1900, 1850, 1700, 1820}));
    // One-sided limits, cut short by a signal.
    RunLimits one_sided;
    one_sided.humidity = range(":60");
    one_sided.voltage = range("2:");
    one_sided.noise = 10;
    GoldenRun cut = run_of(one_sided, {1300, 1310, 1330});
    cut.result.signal = 2;
    runs.emplace_back("cut-short", std::move(cut));
    // A card that does not answer: every reading sample 4095, no humidity a sensor gives.
    runs.emplace_back("no-answer", run_of(RunLimits{}, {4095, 4095}));
    // An error after two readings, with a limit set.
    RunLimits from_set = every_limit();
    from_set.set = LimitSetName{"LS-1", "3", "P-12", std::string(64, 'a')};
    GoldenRun error = run_of(from_set, {1500, 1510});
    error.result.error = "adda_test_sim: the card at 0000:01:04.0 is gone";
    runs.emplace_back("error", std::move(error));
    // A record that holds no reading.
    GoldenRun record = run_of(every_limit(), {});
    record.result.record = "/tmp/empty.csv";
    record.result.planned_samples.reset();
    runs.emplace_back("empty-record", std::move(record));
    // No card found.
    GoldenRun none = run_of(RunLimits{}, {});
    none.result.card_found = false;
    none.result.card = RunCard{};
    runs.emplace_back("no-card", std::move(none));
    return runs;
}

std::string golden_path(const std::string& name) {
    return std::string(ADDA_FIXTURES) + "/golden/" + name;
}

void expect_golden(const std::string& name, const std::string& text) {
    SCOPED_TRACE(name);
    const std::string path = golden_path(name);
    if (std::getenv("ADDA_GOLDEN_WRITE") != nullptr) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no file " << path;
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(text, kept.str());
}

class ReportGolden : public testing::Test {
  protected:
    // The local times of the reports are UTC's, wherever the test runs.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> saved_tz_;
};

TEST_F(ReportGolden, EachReportOfEachRun) {
    for (const auto& [name, run] : golden_runs()) {
        expect_golden(name + ".summary", human_summary(run.result));
        expect_golden(name + ".json", json_summary(run.result));
        expect_golden(name + ".xml", junit_report(run.result));
        expect_golden(name + ".html", run_page(run.result, run.chart, PageFacts{false}));
    }
    // The page written before the first reading.
    GoldenRun started = run_of(every_limit(), {});
    started.result.running = true;
    expect_golden("started.html", run_page(started.result, started.chart, PageFacts{true}));
    expect_golden("started.json", json_summary(started.result));
}

// The runs as the store keeps them, read back as --history and --stats show them.
TEST_F(ReportGolden, TheStoredFiguresAndTheLinesFigures) {
    TempDir dir("adda-golden");
    std::string error;
    const std::string target = dir.path() + "/runs.db";
    std::vector<GoldenRun> kept;
    for (auto& [name, run] : golden_runs()) {
        kept.push_back(std::move(run));
    }
    // Enough passes of the same limits for a Cpk, and a second unit.
    for (int i = 0; i < 31; ++i) {
        GoldenRun run = run_of(every_limit(),
                               samples_from(static_cast<std::int16_t>(1650 + i * 3), 6, 7 + i % 5));
        run.result.started_unix_ms = kStartMs + (i + 1) * 3600000;
        run.result.serial = i % 2 == 0 ? "SN-7" : "SN-8";
        kept.push_back(std::move(run));
    }
    for (GoldenRun& run : kept) {
        RunKeeping keeping(open_store({target, ""}, error));
        ASSERT_TRUE(keeping.start(run.result, error)) << error;
        ASSERT_TRUE(keeping.finish(run.result, error)) << error;
    }
    std::vector<StoredRun> runs;
    ASSERT_TRUE(open_store({target, ""}, error)->history("SN-7", "", runs, error)) << error;
    int n = 0;
    for (StoredRun& run : runs) {
        run.uuid = "run-" + std::to_string(++n);
    }
    expect_golden("history.txt", history_text("SN-7", runs));
    expect_golden("history.json", history_json(runs));

    std::vector<StoredRun> selected;
    RunSelection all;
    all.figure_names = stats_figure_names();
    ASSERT_TRUE(open_store({target, ""}, error)->select_runs(all, selected, error)) << error;
    std::vector<LineRun> line = line_runs(selected);
    n = 0;
    for (LineRun& run : line) {
        run.uuid = "run-" + std::to_string(++n);
    }
    for (const char* by : {"", "limits"}) {
        const std::vector<GroupStats> groups = line_stats(line, by);
        const std::string suffix = *by == '\0' ? "" : std::string("-by-") + by;
        expect_golden("stats" + suffix + ".txt", stats_text(groups, by));
        expect_golden("stats" + suffix + ".json", stats_json(groups, by));
        expect_golden("stats" + suffix + ".html", stats_page(groups, by, yield_by_day(line)));
    }
}

// The batch's lines, a card a line, from each card's JSON summary.
TEST_F(ReportGolden, TheBatchsSummary) {
    std::vector<CardOutcome> cards;
    int slot = 4;
    for (const auto& [name, run] : golden_runs()) {
        CardOutcome card;
        card.card = BatchCard{"0000:01:0" + std::to_string(slot++ % 10) + ".0", name};
        *card.summary = nlohmann::ordered_json::parse(json_summary(run.result));
        card.status = says(card.verdict_word(), Verdict::Fail)    ? 1
                      : says(card.verdict_word(), Verdict::Error) ? 4
                                                                  : 0;
        cards.push_back(std::move(card));
    }
    expect_golden("batch.txt", batch_summary(cards, "B-1", "command-line limits", 0, false));
    expect_golden("batch.json", batch_summary(cards, "B-1", "command-line limits", 0, true));
}

TEST_F(ReportGolden, ALimitSetAsCheckLimitsShowsIt) {
    const std::string file =
        "id = \"LS-1\"\nversion = \"3\"\npart = \"P-12\"\n"
        "humidity = { low = 30, high = 60.5, warn_low = 35, warn_high = 55, unit = \"%RH\" }\n"
        "voltage = { low = 1.5, warn_low = 2.25 }\n"
        "noise = { high = 40, warn_high = 30, unit = \"counts\" }\n";
    RunLimits limits;
    std::string error;
    ASSERT_TRUE(parse_limit_file("set.toml", file, limits, error)) << error;
    expect_golden("limit-set.txt", limit_set_text(limits));
    RunLimits few;
    few.humidity = range(":60");
    expect_golden("limit-set-few.txt", limit_set_text(few));
    // The errors that list what a file may hold.
    for (const auto& [name, bad] : std::vector<std::pair<std::string, std::string>>{
             {"unknown-key", "id = \"a\"\nversion = \"1\"\ntemperature = { high = 3 }\n"},
             {"unknown-humidity-key", "humidity = { top = 3 }\n"},
             {"unknown-noise-key", "noise = { low = 3 }\n"},
             {"wrong-unit", "voltage = { low = 1, unit = \"mV\" }\n"},
             {"band-outside", "humidity = { low = 30, warn_low = 20 }\n"},
             {"noise-band-outside", "noise = { high = 30, warn_high = 40 }\n"}}) {
        RunLimits read;
        EXPECT_FALSE(parse_limit_file("set.toml", bad, read, error)) << name;
        expect_golden("limit-error-" + name + ".txt", error + "\n");
    }
}

}  // namespace
}  // namespace adda
