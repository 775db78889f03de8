// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_chart.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace adda {

// Readings go into time buckets whose number is bounded: add places a value by its time and, when
// there is one bucket too many, double_width coarsens the series until it fits again. RunChart
// feeds one such series for humidity and one for voltage, and keeps a short list of readings that
// left a limit or the sensor's range. Time must not run backwards within a series, since only the
// newest bucket is added to.
BucketSeries::BucketSeries(std::size_t most, double first_width_s)
    : most_(std::max<std::size_t>(most, 2)), width_s_(first_width_s) {
    // One more than the most kept: the bucket that asks for the next doubling.
    buckets_.reserve(most_ + 1);
}

void BucketSeries::add(double time_s, double value, Placing placing) {
    // Records that two runs appended to at once may step back in time by a reading.
    const double t = std::max({time_s, last_s_, 0.0});
    last_s_ = t;
    ++readings_;
    const auto index = static_cast<std::int64_t>(std::floor(t / width_s_));
    if (buckets_.empty() || buckets_.back().index != index) {
        ChartBucket bucket;
        bucket.index = index;
        bucket.first_s = t;
        bucket.min = value;
        bucket.max = value;
        buckets_.push_back(bucket);
    }
    ChartBucket& bucket = buckets_.back();
    bucket.last_s = t;
    bucket.min = std::min(bucket.min, value);
    bucket.max = std::max(bucket.max, value);
    ++bucket.readings;
    bucket.below += placing == Placing::Below ? 1 : 0;
    bucket.above += placing == Placing::Above ? 1 : 0;
    // One doubling may merge nothing: with most_ at 2, indices 0, 2, 4 become 0, 1, 2 and only
    // then 0, 1.
    while (buckets_.size() > most_) {
        double_width();
    }
}

void BucketSeries::double_width() {
    width_s_ *= 2;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        ChartBucket bucket = buckets_[i];
        // An index is never negative, so halving it gives the index its times have at the doubled
        // width: 7 becomes 3.
        bucket.index /= 2;
        if (kept > 0 && buckets_[kept - 1].index == bucket.index) {
            ChartBucket& into = buckets_[kept - 1];
            into.last_s = bucket.last_s;
            into.min = std::min(into.min, bucket.min);
            into.max = std::max(into.max, bucket.max);
            into.readings += bucket.readings;
            into.below += bucket.below;
            into.above += bucket.above;
        } else {
            // kept never passes i, so packing in place overwrites no bucket still to be read.
            buckets_[kept++] = bucket;
        }
    }
    buckets_.resize(kept);
}

void RunChart::add(double time_s, const RunReading& reading, const RunLimits& limits) {
    const Placing humidity_placing = place(reading.humidity, limits.humidity, limits.warn_humidity);
    humidity_.add(time_s, reading.humidity, humidity_placing);
    const double volts = shown_voltage(reading.voltage);
    const Placing voltage_placing = place(volts, limits.voltage, limits.warn_voltage);
    voltage_.add(time_s, volts, voltage_placing);
    const bool no_humidity =
        place(reading.humidity, sensor_range(), std::nullopt) != Placing::Inside;
    const auto left_limit = [](Placing placing) {
        return placing == Placing::Below || placing == Placing::Above;
    };
    if (!no_humidity && !left_limit(humidity_placing) && !left_limit(voltage_placing)) {
        return;
    }
    ++outside_;
    // The count goes on after the list is full: 25 such readings give 20 entries and a count of
    // 25.
    if (first_outside_.size() < kListedOutside) {
        first_outside_.push_back(
            OutsideReading{time_s, reading, no_humidity, humidity_placing, voltage_placing});
    }
}

}  // namespace adda
