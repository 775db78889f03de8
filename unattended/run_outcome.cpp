// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_outcome.h"

#include <cstring>
#include <utility>

#include "formats/number_text.h"
#include "formats/signal_text.h"
#include "services/exit_status.h"

namespace adda {

namespace {

// Works out, from one RunResult, the words, figures and exit status that the reports share.
// run_outcome fills a RunOutcome step by step: the verdict, the failures and the marginal text
// come first, because line_of builds the one-line verdict from them, and the statistics, the limit
// texts and the reason for unchecked limits follow. limit_text later searches the filled outcome,
// while run_exit_status reads the RunResult directly. No state is kept between calls, so each call
// works its answer out again.
std::string line_of(const RunResult& result, Verdict verdict,
                    const std::vector<LimitEntry>& failures, const std::string& marginal_text) {
    const std::string failed = joined_messages(failures);
    const std::string heading = verdict_heading(verdict);
    switch (verdict) {
        case Verdict::Pass:
            return marginal_text.empty() ? heading : heading + " (marginal: " + marginal_text + ")";
        case Verdict::Fail: return heading + ": " + failed;
        case Verdict::Error: return heading + ": " + result.error_line();
        case Verdict::Incomplete: break;
    }
    // Incomplete alone gets here. With two failures "a" and "b" the line ends in "; so far a; b";
    // with none that part is left out.
    return heading + ": ended by " + signal_name(result.signal) + " after " +
           std::to_string(result.tally.readings()) + " readings" +
           (failed.empty() ? "" : "; so far " + failed);
}

StatisticsRow statistics_row(const QuantityRow& q, const RunningStatistics& s) {
    StatisticsRow row{q.heading, std::nullopt};
    // Without a reading the figures stay unset, which the page shows as dashes instead of numbers
    // that were never measured.
    if (s.count() > 0) {
        row.figures = {fixed(s.min(), q.decimals), fixed(s.max(), q.decimals),
                       fixed(s.mean(), q.spread_decimals), fixed(s.stddev(), q.spread_decimals),
                       fixed(s.peak_to_peak(), q.decimals)};
    }
    return row;
}

// Each check's limit, then its band, in the order of the checks.
std::vector<LimitText> limit_texts(const RunLimits& limits) {
    std::vector<LimitText> out;
    for (const CheckRow& check : user_checks()) {
        const CheckLimits given = check_limits(check, limits);
        // The flag paired with each range becomes LimitText::band. The pointers refer to given,
        // which lives until the check is done.
        for (const auto& [band, range] : {std::pair{false, &given.limit}, {true, &given.band}}) {
            if (*range) {
                out.push_back(
                    {check.name, band,
                     check.form == LimitForm::Span ? (*range)->hi_text : range_text(**range),
                     limit_words(check, **range)});
            }
        }
    }
    return out;
}

std::string limits_not_checked(const RunResult& result) {
    // The first reason that applies is the one told, so a missing card hides any error or signal.
    if (!result.card_found) {
        return "not checked: no card was found";
    }
    if (const std::string error = result.error_line(); !error.empty()) {
        return "not checked over the whole run: " + error;
    }
    if (!result.complete()) {
        return "not checked over the whole run: ended by " + signal_name(result.signal) +
               " after " + std::to_string(result.tally.readings()) + " readings";
    }
    return "";
}

}  // namespace

const char* verdict_heading(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass: return "PASS";
        case Verdict::Fail: return "FAIL";
        case Verdict::Error: return "ERROR";
        case Verdict::Incomplete: break;
    }
    return "INCOMPLETE";
}

std::string joined_messages(const std::vector<LimitEntry>& entries) {
    std::string out;
    for (const LimitEntry& entry : entries) {
        out += (out.empty() ? "" : "; ") + entry.message;
    }
    return out;
}

RunOutcome run_outcome(const RunResult& result) {
    RunOutcome out;
    out.verdict = result.verdict();
    out.failures = result.failures();
    out.marginal = result.tally.marginal();
    out.marginal_text = joined_messages(out.marginal);
    // Needs the verdict, the failures and the marginal text set above.
    out.line = line_of(result, out.verdict, out.failures, out.marginal_text);
    out.measurements = result.measurements();
    for (const QuantityRow& q : kQuantities) {
        out.statistics.push_back(statistics_row(q, result.tally.of(q.quantity)));
    }
    out.limits = limit_texts(result.tally.limits());
    out.not_checked = limits_not_checked(result);
    out.limits_name = limits_name(result.tally.limits());
    return out;
}

std::string limits_name(const RunLimits& limits) {
    // A limit set is named even when limits.any() also holds.
    if (limits.set) {
        return "limit set " + limits.set->id + " version " + limits.set->version;
    }
    return limits.any() ? "command-line limits" : "no limits";
}

const LimitText* limit_text(const RunOutcome& outcome, const char* check, bool band) {
    for (const LimitText& text : outcome.limits) {
        // Compares the characters, since equal names may sit at different addresses. The pointer
        // returned leads into outcome.limits and lasts only as long as that vector is unchanged.
        if (text.band == band && std::strcmp(text.check, check) == 0) {
            return &text;
        }
    }
    return nullptr;
}

std::string verdict_line(const RunResult& result) {
    return run_outcome(result).line;
}

int run_exit_status(const RunResult& result, int written) {
    // A signal outranks everything else: signal 2 gives 130 and signal 15 gives 143, whatever
    // written says.
    if (result.signal != 0) {
        return 128 + result.signal;
    }
    // Only a Fail verdict changes the status, and only when written is kPassed; the status of a
    // result that could not be written is kept.
    return written == exit_status::kPassed && result.verdict() == Verdict::Fail
               ? exit_status::kLimitFailed
               : written;
}

}  // namespace adda
