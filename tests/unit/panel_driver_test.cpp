// SPDX-License-Identifier: GPL-2.0-or-later
// A card's summary as its tile shows it.
#include "panel/panel_driver.h"

#include <gtest/gtest.h>

#include "host/program_name.h"

namespace adda {
namespace {

// Each summary is parsed as the JSON a card's process leaves and turned into a TileEnd, and all
// five fields are compared, so a case also proves which fields stay empty. A "pass" with entries
// in its marginal list becomes Marginal, and JSON that is not an object becomes an Error rather
// than a throw.
TEST(PanelDriver, ATileShowsTheVerdictItsCardsSummaryHolds) {
    // The error summary below begins with this name and a colon while its expected line does not,
    // so the name must be set before a summary is read.
    set_program_name("adda_test_sim");
    struct Case {
        const char* summary;
        TileState state;
        const char* check;
        const char* value;
        const char* limit;
        const char* line;
    };
    // The check shown is the measurement whose outcome is "fail", not the first one: sensor
    // passes, humidity is taken. Its 43.0 shows as "43 %RH", limits 60 and 70 as a range, and a
    // null low with high 24 as "at most 24 counts".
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

// A pass is shown only where the card's process ended as passed: one that could not write the
// unit's report (a full disk) left the started report, which says the run did not finish.
TEST(PanelDriver, APassWhoseProcessEndedOtherwiseIsAnErrorWithItsLastLine) {
    set_program_name("adda_test_sim");
    // The program's prefix and the newline at the end are both absent from the line the tile is
    // expected to show.
    const std::string full_disk =
        "adda_test_sim: --html: cannot write 'r/SN1.html': No space left on device\n";
    struct Case {
        TileState summary;
        int status;
        std::string err;
        TileState shown;
        std::string line;
    };
    // Only Pass and Marginal give way to a status other than 0. A Fail with status 1 stays as it
    // is, its line still empty although there is error text. For "first\n\n" the last line that is
    // not empty counts, and with no error text the status itself is named.
    const Case cases[] = {
        {TileState::Pass, 0, "", TileState::Pass, ""},
        {TileState::Marginal, 0, "", TileState::Marginal, ""},
        {TileState::Pass, 4, full_disk, TileState::Error,
         "--html: cannot write 'r/SN1.html': No space left on device"},
        {TileState::Marginal, 4, "first\n\n", TileState::Error, "first"},
        {TileState::Pass, 137, "", TileState::Error, "the card's process ended with status 137"},
        {TileState::Fail, 1, full_disk, TileState::Fail, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        TileEnd end;
        end.state = c.summary;
        const TileEnd shown = tile_end_at_exit(end, c.status, c.err);
        EXPECT_EQ(shown.state, c.shown);
        EXPECT_EQ(shown.line, c.line);
    }
}

}  // namespace
}  // namespace adda
