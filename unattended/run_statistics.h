// SPDX-License-Identifier: GPL-2.0-or-later
// Figures over a stream of values, in one pass and constant memory.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace adda {

// Minimum, maximum, mean and the sample standard deviation (n - 1) by Welford's method: each
// value updates the mean and the sum of squared deviations from it, so a million readings need
// no more memory than one, and the mean is never the quotient of a huge sum.
class RunningStatistics {
  public:
    void add(double value) {
        ++count_;
        const double delta = value - mean_;
        mean_ += delta / static_cast<double>(count_);
        squares_ += delta * (value - mean_);
        if (count_ == 1 || value < min_) {
            min_ = value;
        }
        if (count_ == 1 || value > max_) {
            max_ = value;
        }
    }

    std::uint64_t count() const { return count_; }
    // The figures below mean something only once count() > 0.
    double min() const { return min_; }
    double max() const { return max_; }
    double mean() const { return mean_; }
    // 0 for a single value.
    double stddev() const {
        return count_ < 2 ? 0.0 : std::sqrt(squares_ / static_cast<double>(count_ - 1));
    }
    double peak_to_peak() const { return max_ - min_; }

  private:
    std::uint64_t count_ = 0;
    double mean_ = 0;
    double squares_ = 0;
    double min_ = 0;
    double max_ = 0;
};

}  // namespace adda
