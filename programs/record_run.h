// SPDX-License-Identifier: GPL-2.0-or-later
// The readings of a record made by --log, taken as a run would have taken them, with no card.
#pragma once

#include <functional>
#include <string>

#include "unattended/run_chart.h"
#include "unattended/run_result.h"

namespace adda {

// Reads the record at path ("-": standard input) line by line into result's tally (whose
// limits are set) and into chart (when not null); the run's start and end are the first and
// the last reading's times. A record whose lines name their source gives result its card's slot,
// the serial and whether it was simulated (and the report's program with it). 0, or the exit
// status with one line in error: 2 for a line that is not a reading, is longer than
// kMaxRecordLine, goes back in time or names another source than the lines before it (named
// by its number), 4 for a record that cannot be opened, or whose read fails part way (never
// taken as its end). When stop_signal gives a signal (the run was asked to stop) before a read
// or while one waits, the reading ends there: 128 + the signal, which result.signal holds, and
// no line in error.
int read_record(const std::string& path, RunResult& result, RunChart* chart, std::string& error,
                const std::function<int()>& stop_signal = {});

}  // namespace adda
