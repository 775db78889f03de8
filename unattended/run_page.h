// SPDX-License-Identifier: GPL-2.0-or-later
// A run's report page: one HTML file with its charts drawn in inline SVG, no script and no
// outside resource, so that it reads the same offline, mailed or printed in black and white.
#pragma once

#include <string>

#include "unattended/run_chart.h"
#include "unattended/run_result.h"

namespace adda {

struct PageFacts {
    bool started = false;  // the run has begun and has no result yet
};

// The verdict in words and colour, the card, the times, the readings done of those asked, the
// statistics table, and the humidity and voltage charts with the limits and marginal bands
// drawn as bands and each reading outside a limit marked (per time bucket in a long run).
std::string run_page(const RunResult& result, const RunChart& chart, const PageFacts& facts);

// The page's body alone (what run_page holds between <body> and </body>), each element id it
// gives beginning with ids, so that several runs' bodies stand in one page apart (a batch's).
std::string run_page_body(const RunResult& result, const RunChart& chart, const PageFacts& facts,
                          const std::string& ids);

// The colour the page gives a verdict (a marginal pass its own).
const char* verdict_colour(Verdict verdict, bool marginal);

// The page's style sheet, what its <style> element holds.
std::string run_page_style();

}  // namespace adda
