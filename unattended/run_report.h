// SPDX-License-Identifier: GPL-2.0-or-later
// An unattended run's result for a person, for a script (JSON) and for a CI server (JUnit XML).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "unattended/run_result.h"

namespace adda {

// The card, the number of readings, a table of min/max/mean/stddev/peak-to-peak for the
// sample, the voltage and the humidity, and the verdict line. Plain text, no escape sequence.
std::string human_summary(const RunResult& result);

// One JSON object on one line, with its line end.
std::string json_summary(const RunResult& result);

// One testsuite "adda_test": a testcase for the readings and one for each limit given.
std::string junit_report(const RunResult& result, const std::string& hostname);

// Whether a new file can be made beside path, found out before the run by making one and
// taking it away again, and that path is no folder, which no report can be renamed over, so
// that a long run does not end without its report; the reason in error when not.
bool report_folder_takes_files(const std::string& path, std::string& error);

// Writes text to a new file in path's folder, then renames it to path, so that a reader sees
// the old report or the whole new one. False, with a one-line reason in error, when it cannot.
bool write_file_by_rename(const std::string& path, std::string_view text, std::string& error);

}  // namespace adda
