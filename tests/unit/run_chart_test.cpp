// SPDX-License-Identifier: GPL-2.0-or-later
// The charts' time buckets: however many readings, at most the buckets kept, each with the
// lowest and the highest of exactly the readings in its time, none lost, in flat memory.
#include "unattended/run_chart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace adda {

namespace {

struct Taken {
    double t;
    double value;
    Placing placing;
};

// Walks the readings in order beside the buckets, which share them out in time order: each
// bucket must hold exactly the next readings, its count, min, max and outside counts theirs.
void expect_buckets_hold(const BucketSeries& series, const std::vector<Taken>& taken) {
    std::size_t next = 0;
    for (const ChartBucket& b : series.buckets()) {
        ASSERT_GT(b.readings, 0u);
        ASSERT_LE(next + b.readings, taken.size());
        double lo = taken[next].value;
        double hi = taken[next].value;
        std::uint64_t below = 0;
        std::uint64_t above = 0;
        EXPECT_EQ(b.first_s, taken[next].t);
        for (std::size_t i = next; i < next + b.readings; ++i) {
            lo = std::min(lo, taken[i].value);
            hi = std::max(hi, taken[i].value);
            below += taken[i].placing == Placing::Below ? 1 : 0;
            above += taken[i].placing == Placing::Above ? 1 : 0;
            // Each reading is in its bucket's time.
            EXPECT_EQ(static_cast<std::int64_t>(taken[i].t / series.width_s()), b.index);
        }
        next += b.readings;
        EXPECT_EQ(b.last_s, taken[next - 1].t);
        EXPECT_EQ(b.min, lo);
        EXPECT_EQ(b.max, hi);
        EXPECT_EQ(b.below, below);
        EXPECT_EQ(b.above, above);
    }
    EXPECT_EQ(next, taken.size());
}

}  // namespace

TEST(BucketSeries, NoBucketLosesItsMinimumOrMaximum) {
    struct Case {
        std::size_t readings;
        std::size_t most;
        double step_s;  // the mean time between readings
    };
    const Case cases[] = {{1, 10, 0.201},      {9, 10, 0.201},       {11, 10, 0.201},
                          {20000, 100, 0.201}, {20000, 2000, 0.201}, {5000, 7, 3600.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readings);
        std::mt19937 random(static_cast<unsigned>(c.readings));
        std::uniform_real_distribution<double> gap(0, 2 * c.step_s);
        std::uniform_int_distribution<int> value(0, 4095);
        BucketSeries series(c.most);
        std::vector<Taken> taken;
        double t = 0;
        for (std::size_t i = 0; i < c.readings; ++i) {
            // Now and then a long gap, as between two sessions appended to one record.
            t += i % 997 == 996 ? 50 * c.step_s : gap(random);
            const int v = value(random);
            const Placing placing = v < 100    ? Placing::Below
                                    : v > 4000 ? Placing::Above
                                               : Placing::Inside;
            series.add(t, v, placing);
            taken.push_back({t, static_cast<double>(v), placing});
        }
        EXPECT_LE(series.buckets().size(), c.most);
        EXPECT_EQ(series.readings(), c.readings);
        expect_buckets_hold(series, taken);
        // Flat memory: the buckets never outgrow the room made for them at the start.
        EXPECT_LE(series.buckets().capacity(), c.most + 1);
    }
}

TEST(BucketSeries, OneSpikeInAMillionReadingsStaysOnTheChart) {
    BucketSeries series;
    for (int i = 0; i < 1000000; ++i) {
        series.add(i * 0.201, i == 654321 ? 4095 : 2048,
                   i == 654321 ? Placing::Above : Placing::Inside);
    }
    const std::vector<ChartBucket>& buckets = series.buckets();
    EXPECT_GT(buckets.size(), BucketSeries::kChartBuckets / 2);
    EXPECT_LE(buckets.size(), BucketSeries::kChartBuckets);
    const auto spike = std::find_if(buckets.begin(), buckets.end(),
                                    [](const ChartBucket& b) { return b.max == 4095; });
    ASSERT_NE(spike, buckets.end());
    EXPECT_EQ(spike->above, 1u);
    EXPECT_EQ(spike->min, 2048);
    EXPECT_LE(spike->first_s, 654321 * 0.201);
    EXPECT_GE(spike->last_s, 654321 * 0.201);
    EXPECT_EQ(std::count_if(buckets.begin(), buckets.end(),
                            [](const ChartBucket& b) { return b.max != 2048; }),
              1);
}

TEST(BucketSeries, ATimeThatGoesBackIsTakenAsTheLastOne) {
    BucketSeries series(10, 1.0);
    series.add(5.5, 1, Placing::Inside);
    series.add(2.0, 9, Placing::Inside);
    ASSERT_EQ(series.buckets().size(), 1u);
    EXPECT_EQ(series.buckets()[0].last_s, 5.5);
    EXPECT_EQ(series.buckets()[0].max, 9);
}

TEST(RunChart, TheVoltageIsChartedAsTheValueLineShowsIt) {
    RunLimits limits;
    RangeLimit below;
    below.lo = 0.01563;
    limits.voltage = below;
    RunChart chart;
    chart.add(0, RunReading{8, 0.015625, -238}, limits);
    ASSERT_EQ(chart.voltage().buckets().size(), 1u);
    EXPECT_EQ(chart.voltage().buckets()[0].min, 0.01562);
    EXPECT_EQ(chart.voltage().buckets()[0].below, 1u);
    EXPECT_EQ(chart.humidity().buckets()[0].min, -238);
}

}  // namespace adda
