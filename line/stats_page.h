// SPDX-License-Identifier: GPL-2.0-or-later
// The line's figures as a self-contained page (--stats --html FILE): for each measurement an
// individuals and a moving-range control chart of the runs' means, as Minitab's I-MR chart
// draws them, with the points that break the first six Nelson rules marked, and the yield by day;
// bounded in size (kChartPoints).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line/line_stats.h"

namespace adda {

// The Nelson rules (Minitab's tests 1 to 6) over points, against their centre line and sigma:
// for each point the rules it breaks, as a bit set (bit r-1 for rule r). A run of points that
// breaks a rule marks the point that completes it and each one after that keeps it going.
//   1: a point more than 3 sigma from the centre line;
//   2: nine points in a row on the same side of the centre line;
//   3: six points in a row steadily rising or steadily falling;
//   4: fourteen points in a row alternating up and down;
//   5: two of three points in a row more than 2 sigma from the centre line on the same side
//      (the latest of them marked);
//   6: four of five points in a row more than 1 sigma from the centre line on the same side
//      (the latest of them marked).
inline constexpr unsigned kNelsonRules = 6;
std::vector<unsigned> nelson_rules(const std::vector<double>& points, double centre, double sigma);

// The heights of a column of labels each height tall, wanted at the heights given: each as
// near its own as the others let it, in the same order, no two overlapping, all within top to
// bottom (grown down as far as they need, where they do not fit).
std::vector<double> spread_labels(const std::vector<double>& wanted, double height, double top,
                                  double bottom);

// The page's bounds, which hold it to some 1.5 MB whatever the store holds. A measurement of
// more runs than kChartPoints is charted as batches of consecutive runs, as a control chart of
// subgroups is: each batch's mean, and its standard deviation. The page shows the kPageGroups
// groups with the latest runs, the latest kPageVersions limit versions of each, charts the
// latest kChartedMeasurements measurements of those, and gives the latest kPageDays days'
// yields; each of the others is counted in a note (--json gives them all).
inline constexpr std::size_t kChartPoints = 250;
inline constexpr std::size_t kPageGroups = 31;
inline constexpr std::size_t kPageVersions = 8;
inline constexpr std::size_t kChartedMeasurements = 12;
inline constexpr std::size_t kPageDays = 366;

// c4 of a subgroup of n: the mean of a normal sample's standard deviation over n readings, in
// sigmas.
double c4(std::size_t n);

std::string stats_page(const std::vector<GroupStats>& groups, const std::string& by,
                       const std::vector<DayYield>& days);

}  // namespace adda
