// SPDX-License-Identifier: GPL-2.0-or-later
// The figures both benchmarks take: CPU time on one of the kernel's CPU clocks, and a
// percentile of the times measured.
#pragma once

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace adda {

// Milliseconds on clock (CLOCK_PROCESS_CPUTIME_ID or CLOCK_THREAD_CPUTIME_ID).
inline double cpu_time_ms(clockid_t clock) {
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The value at fraction p (0 to 1) of the sorted values, to the nearest rank.
inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v.at(std::min(i, v.size() - 1));
}

}  // namespace adda
