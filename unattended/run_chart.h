// SPDX-License-Identifier: GPL-2.0-or-later
// The readings of a run for its charts, in constant memory: time buckets that each keep the
// lowest and the highest value in them, so that a spike of one reading in a million still
// shows, and how many readings in them were outside a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "unattended/run_options.h"
#include "unattended/run_result.h"

namespace adda {

struct ChartBucket {
    std::int64_t index = 0;  // the bucket's place on the time axis, in widths from 0 s
    double first_s = 0;      // the time of its first and its last reading
    double last_s = 0;
    double min = 0;
    double max = 0;
    std::uint64_t readings = 0;
    std::uint64_t below = 0;  // readings below the limit, and above it
    std::uint64_t above = 0;
};

// Values in time order (a time that goes back is taken as the last one) into buckets of one
// width. When there would be more buckets than the most kept, the width doubles and each pair
// of neighbours becomes one bucket, its minimum the lower and its maximum the higher of the
// two: no minimum or maximum is ever lost, and the memory stays that of the most kept.
class BucketSeries {
  public:
    explicit BucketSeries(std::size_t most = kChartBuckets, double first_width_s = 0.001);
    void add(double time_s, double value, Placing placing);

    const std::vector<ChartBucket>& buckets() const { return buckets_; }
    double width_s() const { return width_s_; }
    std::uint64_t readings() const { return readings_; }

    static constexpr std::size_t kChartBuckets = 2000;

  private:
    void double_width();

    std::size_t most_;
    double width_s_;
    double last_s_ = 0;
    std::uint64_t readings_ = 0;
    std::vector<ChartBucket> buckets_;
};

// A reading outside the sensor's range or a limit, with its time and where it lay.
struct OutsideReading {
    double time_s = 0;  // after the run's start
    RunReading reading;
    bool no_humidity = false;  // outside what a sensor gives
    Placing humidity = Placing::Inside;
    Placing voltage = Placing::Inside;
};

// The humidity and the voltage of a run (as the value line shows them), each placed against
// its limit, and the first readings outside a check, with how many there were in all. The
// chart holds no limits of its own: each reading is placed against the run's, as its tally
// holds them, and the page draws the limits from the run's result.
class RunChart {
  public:
    // One reading, taken time_s seconds after the run's start, placed against limits.
    void add(double time_s, const RunReading& reading, const RunLimits& limits);

    const BucketSeries& humidity() const { return humidity_; }
    const BucketSeries& voltage() const { return voltage_; }
    // The first kListedOutside readings outside the sensor's range or a limit, in time order.
    const std::vector<OutsideReading>& first_outside() const { return first_outside_; }
    std::uint64_t outside() const { return outside_; }

    static constexpr std::size_t kListedOutside = 20;

  private:
    BucketSeries humidity_;
    BucketSeries voltage_;
    std::vector<OutsideReading> first_outside_;
    std::uint64_t outside_ = 0;
};

}  // namespace adda
