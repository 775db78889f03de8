// SPDX-License-Identifier: GPL-2.0-or-later
// The one table of what a run measures. Each reading carries its quantities (the sample, the
// voltage, the humidity), each with its unit and decimals and the figures of a run; each check
// judges one quantity against a limit and a marginal band, with its name in every report, in a
// limit set's file and in the options; the store keeps a run's figures by the names of the
// figure table. The reports, the store's figures, the limit sets and the line's figures loop
// over these tables: a new measurement is a row here and its computation in the tally.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "measurements/limits.h"

namespace adda {

// A figure of a quantity over a run's readings.
enum class Statistic { Min, Max, Mean, Stddev, PeakToPeak };

// Its key in the JSON summary: "min", "max", "mean", "stddev", "peak_to_peak".
const char* statistic_key(Statistic statistic);

inline constexpr Statistic kStatistics[] = {Statistic::Min, Statistic::Max, Statistic::Mean,
                                            Statistic::Stddev, Statistic::PeakToPeak};

// What each reading carries, in the order of the statistics table.
enum class Quantity { Sample, Voltage, Humidity };

struct QuantityRow {
    Quantity quantity;
    const char* name;     // the JSON summary's key: "sample"
    const char* heading;  // its row of the statistics table: "voltage (V)"
    const char* unit;     // "counts", "V", "%RH"
    int decimals;         // as the value line shows it: the min, the max, the peak-to-peak
    int spread_decimals;  // the mean and the standard deviation
    // Judged against a limit, and kept, as the value line shows it (voltage_text), not exact.
    bool as_shown;
};

inline constexpr QuantityRow kQuantities[] = {
    {Quantity::Sample, "sample", "sample", "counts", 0, 3, false},
    {Quantity::Voltage, "voltage", "voltage (V)", "V", 5, 5, true},
    {Quantity::Humidity, "humidity", "humidity (%RH)", "%RH", 0, 3, false},
};

const QuantityRow& quantity_row(Quantity quantity);

// How a check's limit is given and judged: a range LO:HI that each reading must lie in, or a
// number of counts the readings' span (peak-to-peak, so far) may reach at most.
enum class LimitForm { Range, Span };

// A check's limit and band as ranges (a span's as its upper bound), whichever form it has.
struct CheckLimits {
    std::optional<RangeLimit> limit;
    std::optional<RangeLimit> band;
};

struct CheckRow {
    // The check's name in every report and the store: "humidity"; also the limit set's key
    // and the options' (--expect-humidity, --warn-humidity). The sensor's is no option: it is
    // checked in every run.
    const char* name = "";
    const char* title = "";        // as the page names its limit: "Humidity"
    const char* check_title = "";  // as the page's table of checks names it: "Noise (peak-to-peak)"
    Quantity quantity = Quantity::Sample;  // what it judges
    LimitForm form = LimitForm::Range;
    // The figure a run stands for in the line's figures (--stats); checks that have none
    // (the sensor's) are left out of them.
    std::optional<Statistic> point;
    // The point's decimals on a batch's line a card: "humidity mean 45.00 %RH".
    int point_decimals = 0;
    // The limit and band given, out of a run's limits; the sensor's are its own.
    CheckLimits (*given)(const RunLimits& limits) = nullptr;
    // Puts a limit and band into a run's limits (a span's as its counts); the sensor's none.
    void (*take)(RunLimits& limits, const CheckLimits& given) = nullptr;
};

// The checks, in the order every report lists them: the sensor's range, then each that the
// user gives a limit for (user_checks()).
extern const CheckRow kChecks[4];

// The checks a limit may be given for (all but the sensor's), in the same order.
struct CheckRows {
    const CheckRow* first;
    const CheckRow* last;
    const CheckRow* begin() const { return first; }
    const CheckRow* end() const { return last; }
};
CheckRows user_checks();

// The check of this name, or null.
const CheckRow* check_row(std::string_view name);

// The limits of a check as the run's limits hold them.
CheckLimits check_limits(const CheckRow& check, const RunLimits& limits);

// A limit in words as the reports give it: a range's as range_words(), a span's as its counts
// ("40 counts").
std::string limit_words(const CheckRow& check, const RangeLimit& limit);

// The figures of a run the store keeps, each by its name, with the check whose limit and band
// it is kept with (none: a figure no limit judges).
struct FigureRow {
    const char* name;  // "humidity.min": the store's name, which --history and --stats read
    Quantity quantity;
    Statistic statistic;
    const char* check;  // the check's name, or null
};

inline constexpr FigureRow kFigures[] = {
    {"sample.min", Quantity::Sample, Statistic::Min, nullptr},
    {"sample.max", Quantity::Sample, Statistic::Max, nullptr},
    {"sample.mean", Quantity::Sample, Statistic::Mean, nullptr},
    {"sample.stddev", Quantity::Sample, Statistic::Stddev, nullptr},
    {"noise", Quantity::Sample, Statistic::PeakToPeak, "noise"},
    {"voltage.min", Quantity::Voltage, Statistic::Min, "voltage"},
    {"voltage.max", Quantity::Voltage, Statistic::Max, "voltage"},
    {"voltage.mean", Quantity::Voltage, Statistic::Mean, nullptr},
    {"humidity.min", Quantity::Humidity, Statistic::Min, "humidity"},
    {"humidity.max", Quantity::Humidity, Statistic::Max, "humidity"},
    {"humidity.mean", Quantity::Humidity, Statistic::Mean, nullptr},
};

// The name of the figure of quantity kept for statistic, or null when none is kept.
const char* figure_name(Quantity quantity, Statistic statistic);
// The name of the first figure kept with the check's limit and band: where a stored run's
// limits for the check are read; null when none is.
const char* limit_figure_name(const CheckRow& check);
// The name of the figure that is a run's point for the check in the line's figures; null
// when the check has none.
const char* point_figure_name(const CheckRow& check);

// The figure of this name among a run's figures (anything with a name), or null (also for no
// name).
template <typename Figures>
auto figure_named(const Figures& figures, const char* name) -> decltype(&*figures.begin()) {
    for (const auto& figure : figures) {
        if (name == nullptr) {
            break;
        }
        if (figure.name == name) {
            return &figure;
        }
    }
    return nullptr;
}

// How a check, or a figure kept with a limit, came out.
enum class Outcome { Pass, Marginal, Fail, NotChecked };

// A check missed by readings there were failed, whether or not the run got to its end; one not
// missed passed, or was marginal, only when the whole run was checked.
Outcome check_outcome(bool missed, bool marginal, bool checked_whole);
// The same for a figure against its limit and band: a figure no limit judges, or none at all
// (no reading), was not checked.
Outcome figure_outcome(const std::optional<double>& value, const CheckLimits& limits,
                       bool checked_whole);

// The outcome as the reports give it: "pass", "marginal", "fail" or "not checked".
const char* outcome_word(Outcome outcome);
// The outcome as the store keeps a figure's: the same, with "skipped" for not checked.
const char* stored_outcome_word(Outcome outcome);

}  // namespace adda
