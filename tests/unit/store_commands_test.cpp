// SPDX-License-Identifier: GPL-2.0-or-later
// --history's line of a run: each check's figures, and the mark of how a limit found them.
#include "programs/store_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "keeping/run_history.h"

namespace adda {
namespace {

StoredFigure kept(const char* name, double value, const char* outcome) {
    StoredFigure f;
    f.name = name;
    f.value = value;
    f.outcome = outcome;
    return f;
}

// A failed figure outweighs a marginal one, whichever end of the range each is.
TEST(History, ACheckIsMarkedByTheWorstOfItsFigures) {
    struct Case {
        const char* low;
        const char* high;
        const char* noise;
        const char* words;
    };
    const Case cases[] = {
        {"pass", "pass", "pass", "humidity 33 to 62 %RH  noise 7  "},
        {"marginal", "fail", "skipped", "humidity 33 to 62 %RH (fail)  noise 7  "},
        {"fail", "marginal", "marginal", "humidity 33 to 62 %RH (fail)  noise 7 (marginal)  "},
        {"marginal", "skipped", "fail", "humidity 33 to 62 %RH (marginal)  noise 7 (fail)  "},
    };
    for (const Case& c : cases) {
        StoredRun run;
        run.attempt = 1;
        run.verdict = "fail";
        run.station = "bench-2";
        run.figures = {kept("noise", 7, c.noise), kept("humidity.min", 33, c.low),
                       kept("humidity.max", 62, c.high)};
        const std::string line = history_text("SN-1", {run});
        const std::size_t from = line.find("fail  ") + 6;
        EXPECT_EQ(line.substr(from, line.find("station") - from), c.words)
            << c.low << " " << c.high << " " << c.noise;
    }
}

StoredFigure limited(const char* name, double value, std::optional<double> low,
                     std::optional<double> high, const char* outcome) {
    StoredFigure f = kept(name, value, outcome);
    f.low = low;
    f.high = high;
    return f;
}

// The line and the JSON name what failed, from the figures as their limits found them, the
// limit set's version, and each voltage with the value line's five decimals.
TEST(History, ARunsFailureItsLimitSetAndItsVoltagesAsTheValueLineShowsThem) {
    StoredRun run;
    run.attempt = 2;
    run.verdict = "fail";
    run.station = "bench-2";
    run.limit_set_id = "ADDA-12";
    run.limit_set_version = "3";
    run.limit_set_hash = "ab12";
    run.figures = {limited("noise", 200, std::nullopt, 40, "fail"),
                   limited("voltage.min", 1.2, 1.5, 4.5, "fail"),
                   limited("voltage.max", 2.5390625, 1.5, 4.5, "pass"),
                   limited("humidity.min", 28, 30, 60, "marginal"),
                   limited("humidity.max", 105, 30, 110, "pass")};
    const std::string line = history_text("SN-1", {run});
    EXPECT_NE(line.find("  voltage 1.20000 to 2.53906 V (fail)  noise 200 (fail)  "
                        "failed: sensor above 100 %RH, the highest 105; voltage below 1.5 V, the "
                        "lowest 1.20000; noise of 200 counts above 40 counts  limits ADDA-12 "
                        "version 3  station bench-2\n"),
              std::string::npos)
        << line;
    const auto json = nlohmann::json::parse(history_json({run})).at(0);
    EXPECT_EQ(json.at("failure"),
              "sensor above 100 %RH, the highest 105; voltage below 1.5 V, "
              "the lowest 1.20000; noise of 200 counts above 40 counts");
    EXPECT_EQ(json.at("limit_set"),
              (nlohmann::json{{"id", "ADDA-12"}, {"version", "3"}, {"sha256", "ab12"}}));
    EXPECT_EQ(json.at("figures").at(2).at("value"), 2.53906);

    // A passed run from command-line limits has neither.
    run.verdict = "pass";
    run.limit_set_id.clear();
    run.figures = {limited("voltage.min", 2.0, 1.5, 4.5, "pass")};
    const auto passed = nlohmann::json::parse(history_json({run})).at(0);
    EXPECT_TRUE(passed.at("failure").is_null());
    EXPECT_TRUE(passed.at("limit_set").is_null());
    EXPECT_EQ(history_text("SN-1", {run}).find("failed:"), std::string::npos);
}

}  // namespace
}  // namespace adda
