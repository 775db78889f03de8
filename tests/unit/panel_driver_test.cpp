// SPDX-License-Identifier: GPL-2.0-or-later
// A card's summary as its tile shows it.
#include "panel/panel_driver.h"

#include <gtest/gtest.h>

#include "host/program_name.h"

namespace adda {
namespace {

TEST(PanelDriver, ATileShowsTheVerdictItsCardsSummaryHolds) {
    set_program_name("adda_test_sim");
    struct Case {
        const char* summary;
        TileState state;
        const char* check;
        const char* value;
        const char* limit;
        const char* line;
    };
    const Case cases[] = {
        {R"({"verdict":"pass","marginal":[],"failures":[]})", TileState::Pass, "", "", "", ""},
        {R"({"verdict":"pass","marginal":[{"limit":"humidity","message":"2 of 5 readings above 55 %RH"}]})",
         TileState::Marginal, "", "", "", "2 of 5 readings above 55 %RH"},
        {R"({"verdict":"fail","failures":[{"limit":"humidity","message":"3 of 3 readings below 60 %RH"}],
             "measurements":[{"name":"sensor","value":43.0,"low":0.0,"high":100.0,"unit":"%RH","outcome":"pass"},
                             {"name":"humidity","value":43.0,"low":60.0,"high":70.0,"unit":"%RH","outcome":"fail"}]})",
         TileState::Fail, "humidity", "43 %RH", "60 to 70 %RH", "3 of 3 readings below 60 %RH"},
        {R"({"verdict":"fail","measurements":[{"name":"noise","value":30,"low":null,"high":24,"unit":"counts","outcome":"fail"}]})",
         TileState::Fail, "noise", "30 counts", "at most 24 counts", ""},
        {R"({"verdict":"error","error":"adda_test_sim: the card is busy: another program holds it"})",
         TileState::Error, "", "", "", "the card is busy: another program holds it"},
        {R"({"verdict":"incomplete","error":null})", TileState::Error, "", "", "",
         "incomplete: the run was stopped"},
        {R"([1, 2])", TileState::Error, "", "", "", "the card's process left no summary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        const TileEnd end = tile_end_of(nlohmann::ordered_json::parse(c.summary));
        EXPECT_EQ(end.state, c.state);
        EXPECT_EQ(end.check, c.check);
        EXPECT_EQ(end.value, c.value);
        EXPECT_EQ(end.limit, c.limit);
        EXPECT_EQ(end.line, c.line);
    }
}

}  // namespace
}  // namespace adda
