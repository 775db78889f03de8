// SPDX-License-Identifier: GPL-2.0-or-later
// What the operator's panel asks of the store, on both backends: a unit that passed before,
// a station's day counted, the store's state. The SQLite store in a real file; the server
// through its outbox, on a server of the tests' own (tests/e2e/test_store_server.py's
// PanelAnswers starts one and names it in ADDA_TEST_ANSWERS_SERVER), and on a server that
// cannot be reached (a port nothing listens on), where the outbox alone answers.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "store/run_store.h"
#include "tests/support/temp_dir.h"

namespace adda {
namespace {

// Noon of a day, and its midnight (UTC).
constexpr std::int64_t kHour = 3600 * 1000;
constexpr std::int64_t kMidnight = 1805000400000 - 5 * kHour;  // 2027-03-14 00:00 UTC
constexpr DayWindow kDay{kMidnight, kMidnight + 24 * kHour};

enum class Backend { Sqlite, Server, Unreachable };

class StoreAnswers : public ::testing::TestWithParam<Backend> {
  protected:
    TempDir dir_{"adda-answers"};

    void SetUp() override {
        std::string target = dir_.path() + "/runs.db";
        if (GetParam() == Backend::Server) {
            const char* server = std::getenv("ADDA_TEST_ANSWERS_SERVER");
            if (server == nullptr || *server == '\0') {
                GTEST_SKIP() << "needs a PostgreSQL server: e2e.test_store_server.PanelAnswers "
                                "starts one and runs this";
            }
            target = server;
        } else if (GetParam() == Backend::Unreachable) {
            // Nothing listens on port 1: each connection is refused at once.
            target = "postgresql://adda@127.0.0.1:1/lab?connect_timeout=2";
        }
        std::string error;
        store_ = open_store({target, dir_.path() + "/outbox.db"}, error);
        ASSERT_NE(store_, nullptr) << error;
    }

    // A finished run of serial and part at station, started at ms, its end forwarded where the
    // store forwards.
    void keep(const std::string& serial, const std::string& part, const std::string& verdict,
              std::int64_t ms, const std::string& station = "bench-1") {
        StoredRun run;
        run.uuid = new_run_uuid();
        run.started_unix_ms = ms;
        run.station = station;
        run.host = station;
        run.program = "adda_test";
        run.version = "1.1.0";
        run.serial = serial;
        run.part = part;
        run.command = "adda_test --panel";
        std::string error;
        ASSERT_TRUE(store_->start_run(run, error)) << error;
        if (verdict == "running") {
            return;
        }
        run.verdict = verdict;
        run.ended_unix_ms = ms + 600;
        run.readings = 3;
        ASSERT_TRUE(store_->finish_run(run, error)) << error;
        store_->after_verdict();
    }

    bool reached() const { return GetParam() != Backend::Unreachable; }

    std::unique_ptr<RunStore> store_;
};

TEST_P(StoreAnswers, AUnitPassedBeforeWhenARunOfItsSerialAndPartPassed) {
    const std::int64_t t = kMidnight + 8 * kHour;
    keep("SN1", "P1", "fail", t);
    keep("SN1", "P1", "pass", t + 1000);
    keep("SN2", "P1", "fail", t + 2000);
    keep("SN2", "P1", "incomplete", t + 3000);
    keep("SN3", "P2", "pass", t + 4000);  // another part's unit
    keep("SN4", "P1", "running", t + 5000);
    keep("SN5", "", "pass", t + 6000);  // a unit of no part
    struct Case {
        const char* serial;
        const char* part;
        bool passed;
    };
    const Case cases[] = {
        {"SN1", "P1", true}, {"SN2", "P1", false}, {"SN3", "P1", false},
        {"SN3", "P2", true}, {"SN4", "P1", false}, {"SN9", "P1", false},
        {"SN5", "", true},   {"SN5", "P1", false}, {"SN1", "", false},
    };
    for (const Case& c : cases) {
        PassedBefore answer;
        answer.passed = !c.passed;
        std::string error;
        ASSERT_TRUE(store_->passed_before(c.serial, c.part, answer, error)) << error;
        EXPECT_EQ(answer.passed, c.passed) << c.serial << " of '" << c.part << "'";
        // Where the server cannot be reached, the runs that wait in the outbox answer, and
        // the answer says that the server's were not read.
        EXPECT_EQ(answer.unread.empty(), reached()) << answer.unread;
    }
}

TEST_P(StoreAnswers, AStationsDayCountsItsUnitsPassesAndFirstPassYield) {
    const std::int64_t t = kMidnight + 8 * kHour;
    keep("A", "P", "fail", kMidnight - kHour);  // first tested the day before: its attempt 1
    keep("A", "P", "pass", t);
    keep("B", "P", "pass", t + 1000);
    keep("C", "P", "fail", t + 2000);
    keep("C", "P", "error", t + 3000);
    keep("D", "P", "pass", t + 4000, "bench-2");  // another station's
    keep("E", "P", "running", t + 5000);          // in no count
    keep("F", "P", "pass", t + 6000);
    keep("F", "P", "fail", t + 7000);  // a retest that failed: not a pass today
    keep("G", "Q", "pass", t + 8000);
    keep("G", "P", "fail", t + 9000);            // G of P is another unit than G of Q
    keep("H", "P", "pass", kDay.until_unix_ms);  // the next day's first millisecond
    DayCounts counts;
    std::string error;
    ASSERT_TRUE(store_->count_day("bench-1", kDay, counts, error)) << error;
    EXPECT_EQ(counts.units, 6);   // A, B, C, F, G of Q, G of P
    EXPECT_EQ(counts.passes, 3);  // A, B, G of Q
    if (reached()) {
        EXPECT_EQ(counts.unread, "");
        // First attempts: A failed (the day before), B passed, C failed, F passed, G of Q
        // passed, G of P failed.
        EXPECT_EQ(counts.first_units, 6);
        EXPECT_EQ(counts.first_passes, 3);
        EXPECT_EQ(counts.first_pass_yield(), 0.5);
    } else {
        // Every run waits in the outbox, not numbered yet: in no yield, and the count says
        // the server's runs were not read.
        EXPECT_NE(counts.unread, "");
        EXPECT_EQ(counts.first_units, 0);
        EXPECT_EQ(counts.first_pass_yield(), std::nullopt);
    }
    DayCounts other;
    ASSERT_TRUE(store_->count_day("bench-9", kDay, other, error)) << error;
    EXPECT_EQ(other.units, 0);
    EXPECT_EQ(other.first_pass_yield(), std::nullopt);
}

TEST_P(StoreAnswers, TheStateNamesTheStationsFileTheServerAndTheRunsThatWait) {
    keep("SN1", "P1", "pass", kMidnight + kHour);
    keep("SN2", "P1", "running", kMidnight + 2 * kHour);
    StoreState state;
    std::string error;
    ASSERT_TRUE(store_->state(state, error)) << error;
    if (GetParam() == Backend::Sqlite) {
        EXPECT_EQ(state.file, dir_.path() + "/runs.db");
        EXPECT_EQ(state.server, "");
        EXPECT_FALSE(state.reachable);
        EXPECT_EQ(state.waiting, 0);
        return;
    }
    EXPECT_EQ(state.file, dir_.path() + "/outbox.db");
    EXPECT_NE(state.server, "");
    EXPECT_EQ(state.reachable, reached()) << state.why;
    EXPECT_EQ(state.why.empty(), reached()) << state.why;
    // The finished run and the running one wait while the server cannot be reached; once
    // forwarded, none does.
    EXPECT_EQ(state.waiting, reached() ? 0 : 2);
    EXPECT_EQ(state.waiting_elsewhere, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreAnswers,
                         ::testing::Values(Backend::Sqlite, Backend::Server, Backend::Unreachable),
                         [](const auto& param) {
                             return std::string(param.param == Backend::Sqlite   ? "Sqlite"
                                                : param.param == Backend::Server ? "Server"
                                                                                 : "Unreachable");
                         });

// The station's day is its own local one, summer time and all.
TEST(LocalDay, IsTheStationsMidnightToMidnight) {
    const char* before = std::getenv("TZ");
    const std::string saved = before == nullptr ? "" : before;
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    struct Case {
        std::int64_t now;
        std::int64_t since;
        std::int64_t until;
    };
    const Case cases[] = {
        // Noon of the day summer time begins (2027-03-14): 23 hours, from 05:00 UTC.
        {1805040000000, 1805000400000, 1805083200000},
        // Its first and last milliseconds are in it; the next day's first is not.
        {1805000400000, 1805000400000, 1805083200000},
        {1805083199999, 1805000400000, 1805083200000},
        {1805083200000, 1805083200000, 1805083200000 + 24 * kHour},
    };
    for (const Case& c : cases) {
        const DayWindow day = local_day(c.now);
        EXPECT_EQ(day.since_unix_ms, c.since) << c.now;
        EXPECT_EQ(day.until_unix_ms, c.until) << c.now;
    }
    if (before == nullptr) {
        unsetenv("TZ");
    } else {
        setenv("TZ", saved.c_str(), 1);
    }
    tzset();
}

}  // namespace
}  // namespace adda
