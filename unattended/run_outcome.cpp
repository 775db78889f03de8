// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_outcome.h"

#include <cstring>

#include "services/exit_status.h"
#include "unattended/report_numbers.h"

namespace adda {

namespace {

// A run's result is turned into the texts and rows that describe it. run_outcome takes the
// verdict, the failures and the marginal checks from the result first, because the verdict line is
// built from them, then adds the statistics, the limits in words and the reason why limits weren't
// fully checked. limit_text looks a limit up again in that outcome, and run_exit_status maps the
// result to the program's status.
std::string verdict_line(const RunResult& result, Verdict verdict,
                         const std::vector<LimitEntry>& failures,
                         const std::string& marginal_text) {
    const std::string failed = joined_messages(failures);
    const std::string heading = verdict_heading(verdict);
    switch (verdict) {
        case Verdict::Pass:
            return marginal_text.empty() ? heading : heading + " (marginal: " + marginal_text + ")";
        case Verdict::Fail: return heading + ": " + failed;
        case Verdict::Error: return heading + ": " + result.error_line();
        case Verdict::Incomplete: break;
    }
    // Limits already broken before the signal are listed too, though the verdict stays Incomplete.
    return heading + ": ended by " + signal_name(result.signal) + " after " +
           std::to_string(result.tally.readings()) + " readings" +
           (failed.empty() ? "" : "; so far " + failed);
}

// whole is the number of decimals for minimum, maximum and peak to peak, spread for mean and
// deviation: with 0 and 3, a minimum shows as 12 and a mean as 12.345.
StatisticsRow statistics_row(const char* name, const RunningStatistics& s, int whole, int spread) {
    // Without a reading the figures stay nullopt, since nothing has no minimum or mean.
    StatisticsRow row{name, std::nullopt};
    if (s.count() > 0) {
        row.figures = {fixed(s.min(), whole), fixed(s.max(), whole), fixed(s.mean(), spread),
                       fixed(s.stddev(), spread), fixed(s.peak_to_peak(), whole)};
    }
    return row;
}

// Expects at least one bound: 30 and 60 read as 30 to 60 %RH, 30 alone as low bound as at least 30
// %RH.
std::string range_words(const RangeLimit& range, const char* unit) {
    if (range.lo && range.hi) {
        return range.lo_text + " to " + range.hi_text + " " + unit;
    }
    return range.lo ? "at least " + range.lo_text + " " + unit
                    : "at most " + range.hi_text + " " + unit;
}

std::vector<LimitText> limit_texts(const RunLimits& limits) {
    std::vector<LimitText> out;
    const auto range = [&](const char* check, bool band, const std::optional<RangeLimit>& given,
                           const char* unit) {
        if (given) {
            out.push_back({check, band, range_text(*given), range_words(*given, unit)});
        }
    };
    const auto counts = [&](bool band, const std::optional<std::uint32_t>& given) {
        if (given) {
            out.push_back(
                {"noise", band, std::to_string(*given), std::to_string(*given) + " counts"});
        }
    };
    // Each limit comes right before its band, and this order is the order of the outcome's list.
    range("humidity", false, limits.humidity, "%RH");
    range("humidity", true, limits.warn_humidity, "%RH");
    range("voltage", false, limits.voltage, "V");
    range("voltage", true, limits.warn_voltage, "V");
    counts(false, limits.noise);
    counts(true, limits.warn_noise);
    return out;
}

// The first reason that holds wins, from no card through an error to an early end. Empty text
// means none of them applies.
std::string limits_not_checked(const RunResult& result) {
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
    out.line = verdict_line(result, out.verdict, out.failures, out.marginal_text);
    out.measurements = result.measurements();
    out.statistics = {statistics_row("sample", result.tally.sample(), 0, 3),
                      statistics_row("voltage (V)", result.tally.voltage(), 5, 5),
                      statistics_row("humidity (%RH)", result.tally.humidity(), 0, 3)};
    out.limits = limit_texts(result.tally.limits());
    out.not_checked = limits_not_checked(result);
    return out;
}

// The pointer leads into outcome.limits and holds only as long as that vector is unchanged;
// nullptr means no such limit or band was given.
const LimitText* limit_text(const RunOutcome& outcome, const char* check, bool band) {
    for (const LimitText& text : outcome.limits) {
        if (text.band == band && std::strcmp(text.check, check) == 0) {
            return &text;
        }
    }
    return nullptr;
}

int run_exit_status(const RunResult& result, int written) {
    // A signal comes before everything else: signal 2 gives 130, the status shells use for it.
    if (result.signal != 0) {
        return 128 + result.signal;
    }
    // A failed limit replaces only kPassed, so a status that already tells of another problem is
    // kept.
    return written == exit_status::kPassed && result.verdict() == Verdict::Fail
               ? exit_status::kLimitFailed
               : written;
}

}  // namespace adda
