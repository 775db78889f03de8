// SPDX-License-Identifier: GPL-2.0-or-later
// A candidate limit set tried on past units (--stats --try-limits): the stored figures of the
// selected runs judged again by the candidate, with the one rule a run is judged by (each
// check's figures placed against its limit, measurements/), beside the set each run was judged
// by: the first-pass yield then and now, each measurement's Cpk and Ppk against both, and the
// runs whose verdict would change. Pure: nothing is read or written but what it is handed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "line/line_stats.h"
#include "measurements/limits.h"

namespace adda {

// A run whose verdict the candidate changes.
struct ChangedVerdict {
    std::string serial;  // empty: a run with no serial
    std::string part;
    std::string uuid;
    int attempt = 0;
    std::string then;  // "pass" or "fail"
    std::string now;
    // The checks that decide it: those the candidate fails (a pass now failed), or those its
    // own set failed (a fail now passed); each "name value" as the figure was kept.
    std::vector<std::string> checks;
};

// One set the runs were judged by, and each measurement against it and against the candidate.
struct TriedSet {
    std::string heading;  // as --stats names it: "limit set ID version V", "no limit set, ..."
    std::vector<MeasurementStats> then;
    std::vector<MeasurementStats> now;  // the same points, against the candidate's limits
};

struct TriedLimits {
    std::string candidate;  // "ID version V"
    std::string candidate_part;
    std::size_t units = 0;  // the units in the yields
    std::optional<double> first_pass_yield_then;
    std::optional<double> first_pass_yield_now;
    std::vector<TriedSet> sets;
    std::vector<ChangedVerdict> changed;  // in the order the runs started
};

// The figure names a run must be read with to be judged again (with stats_figure_names()).
std::vector<std::string> try_limits_figure_names();

// The checks the stored figures of run fail under limits, each "name value", in the order of
// the checks (the sensor's range among them, whatever the limits).
std::vector<std::string> failed_checks(const LineRun& run, const RunLimits& limits);

// The limits run was judged by, as its figures keep them.
RunLimits stored_limits(const LineRun& run);

// The verdict the candidate gives run: a run that errored, did not get to its end or is still
// running keeps its own; a run that failed for what its own limits do not explain (no reading)
// stays failed.
std::string tried_verdict(const LineRun& run, const RunLimits& candidate);

// The runs (oldest first, as the store gives them) judged again by candidate. first_attempts
// are the units' first runs ever (attempt 1) that the selection left out, for the first-pass
// yield; include_errors as for --stats.
TriedLimits try_limits(const std::vector<LineRun>& runs, const std::vector<LineRun>& first_attempts,
                       const RunLimits& candidate, bool include_errors = false);

// The units of runs (serial and part) whose first attempt is not among runs.
std::vector<std::pair<std::string, std::string>> units_without_first_attempt(
    const std::vector<LineRun>& runs);

std::string try_limits_text(const TriedLimits& tried);
// The same as one JSON object.
std::string try_limits_json(const TriedLimits& tried);
// A section of the --stats page.
std::string try_limits_section(const TriedLimits& tried);

}  // namespace adda
