// SPDX-License-Identifier: GPL-2.0-or-later
// --history's line of a run: each check's figures, and the mark of how a limit found them.
#include "programs/store_commands.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace adda
