// SPDX-License-Identifier: GPL-2.0-or-later
// An unattended run's result for a person, for a script (JSON) and for a CI server (JUnit XML).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "unattended/run_result.h"

namespace adda {

// "25 of 25", or "7 in 1.407 s of 2 s" for a run of a duration; "25" for a record.
std::string readings_text(const RunResult& result);

// The wall clock's time in the local time zone (TZ), to the second, with the zone's name:
// "2026-12-23 22:05:03 CET".
std::string local_time_text(std::int64_t unix_ms);

// The card (its line ending in "(simulated)" for the simulator's) or the record, the start of
// the run in local time and in UTC (a record's: its first reading), the number of readings, a table
// of min/max/mean/stddev/peak-to-peak for the sample, the voltage and the humidity, and the verdict
// line. Plain text, no escape sequence.
std::string human_summary(const RunResult& result);

// One JSON object on one line, with its line end; its "measurements" list each check of
// RunResult::measurements() with its value, bounds, unit and outcome (null where absent).
std::string json_summary(const RunResult& result);

// The name of a report's suite: "adda_test 0000:01:04.0", then " SERIAL" when given. The
// program's part is the result's report_program ("adda_test_sim" for the simulator's card).
std::string report_suite_name(const RunResult& result);

// One testsuite named report_suite_name(): a testcase for the readings, one for the sensor's
// range and one for each limit given, each with the suite's name in its classname, a failure
// message with the value measured, and among the properties "simulated" (true or false) and
// the program's "version". The readings case carries an error when
// the run did not get to its end (no card, an error, a signal, or a run still going on: the
// report written before the first reading); a limit case not missed but not checked over a
// whole run is skipped, with the reason.
std::string junit_report(const RunResult& result);

// The same testsuite alone, with no XML declaration, as the suite numbered index of a batch's
// testsuites (Ant's aggregate of several): its package (the suite's name) and its id given.
std::string junit_suite(const RunResult& result, std::size_t index);

}  // namespace adda
