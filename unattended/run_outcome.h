// SPDX-License-Identifier: GPL-2.0-or-later
// What a run came to, worked out once for every report: the verdict and its words, the checks
// missed and the marginal bands left, the statistics with their decimals, the limits as text
// and the exit status. The summary, the JSON, the JUnit report and the page only format it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "unattended/run_result.h"

namespace adda {

// One row of the statistics table: min, max, mean, stddev and peak-to-peak with the decimals
// the value line gives them (the mean and the stddev with three more for a whole number).
struct StatisticsRow {
    const char* name = "";  // the quantity's heading: "sample", "voltage (V)"
    // None before the first reading.
    std::optional<std::array<std::string, 5>> figures;
};

// A limit or a marginal band given, as text.
struct LimitText {
    const char* check = "";  // the check's name
    bool band = false;       // the marginal band, not the limit
    std::string given;       // as given: "30:60", ":60", "40"
    std::string words;       // "30 to 60 %RH", "at most 60 %RH", "40 counts"
};

struct RunOutcome {
    Verdict verdict = Verdict::Error;
    // "PASS", "PASS (marginal: ...)", "FAIL: ...", "INCOMPLETE: ..." or "ERROR: ...".
    std::string line;
    std::vector<LimitEntry> failures;  // RunResult::failures()
    std::vector<LimitEntry> marginal;  // the tally's marginal entries
    std::string marginal_text;         // their messages, joined by "; "; empty when none
    std::vector<Measurement> measurements;
    std::vector<StatisticsRow> statistics;  // each quantity's, in the order of kQuantities
    // Each limit and band given, in the order of the checks; each limit before its band.
    std::vector<LimitText> limits;
    // Why the limits were not checked over a whole run; empty when they were.
    std::string not_checked;
    // What the run was judged by (limits_name).
    std::string limits_name;
};

// The limits a run was judged by, as every report names them: "limit set ID version V",
// "command-line limits" or "no limits" (the sensor's range is checked in every run).
std::string limits_name(const RunLimits& limits);

RunOutcome run_outcome(const RunResult& result);

// The outcome's line alone: "PASS", "PASS (marginal: 3 of 25 readings above 55 %RH)",
// "FAIL: 3 of 25 readings above 60 %RH", "INCOMPLETE: ..." or "ERROR: ...".
std::string verdict_line(const RunResult& result);

// The verdict as the summary's line and the page's box begin it: "PASS", "FAIL", "ERROR" or
// "INCOMPLETE".
const char* verdict_heading(Verdict verdict);

// The given limit's (band false) or band's text, or null when it was not given.
const LimitText* limit_text(const RunOutcome& outcome, const char* check, bool band);

// The messages of the entries, joined by "; ".
std::string joined_messages(const std::vector<LimitEntry>& entries);

// The program's status once the results are out: written is 0, or the status of a result
// that could not be written. 128+n for a run cut short by signal n, 1 for a run whose results
// are all out with a check missed.
int run_exit_status(const RunResult& result, int written);

}  // namespace adda
