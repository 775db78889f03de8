// SPDX-License-Identifier: GPL-2.0-or-later
#include "measurements/measurements.h"

#include <iterator>

namespace adda {

namespace {

// 0 to 100 %RH: what a humidity sensor can give at all.
CheckLimits sensor_limits(const RunLimits&) {
    // The run's limits are ignored: no option or limit set can widen or remove this range.
    static const RangeLimit range{0.0, 100.0, "0", "100"};
    return {range, std::nullopt};
}

CheckLimits humidity_limits(const RunLimits& limits) {
    return {limits.humidity, limits.warn_humidity};
}

CheckLimits voltage_limits(const RunLimits& limits) {
    return {limits.voltage, limits.warn_voltage};
}

// A number of counts as the upper bound of a range, written as given.
std::optional<RangeLimit> at_most(const std::optional<std::uint32_t>& counts) {
    // No range at all, rather than one open on both sides: RunLimits::any() and figure_outcome()
    // take a range that is present as a limit to judge by.
    if (!counts) {
        return std::nullopt;
    }
    RangeLimit range;
    range.hi = static_cast<double>(*counts);
    range.hi_text = std::to_string(*counts);
    return range;
}

CheckLimits noise_limits(const RunLimits& limits) {
    return {at_most(limits.noise), at_most(limits.warn_noise)};
}

void take_humidity(RunLimits& limits, const CheckLimits& given) {
    // Both are overwritten, so a limit or band missing from what is given clears the one held
    // before.
    limits.humidity = given.limit;
    limits.warn_humidity = given.band;
}

void take_voltage(RunLimits& limits, const CheckLimits& given) {
    limits.voltage = given.limit;
    limits.warn_voltage = given.band;
}

// The way back from at_most(): the upper bound 40.0 becomes 40 counts again, exactly, since a
// double holds every 32-bit count. A lower bound is dropped, as a span has none.
std::optional<std::uint32_t> counts(const std::optional<RangeLimit>& range) {
    return range && range->hi ? std::optional(static_cast<std::uint32_t>(*range->hi))
                              : std::nullopt;
}

void take_noise(RunLimits& limits, const CheckLimits& given) {
    limits.noise = counts(given.limit);
    limits.warn_noise = counts(given.band);
}

}  // namespace

// The sensor's row must stay first, because user_checks() leaves it out by position. Its take is
// null, so a caller has to go through user_checks() or test the pointer before calling it.
const CheckRow kChecks[4] = {
    {"sensor", "Sensor", "Sensor range (every run)", Quantity::Humidity, LimitForm::Range,
     std::nullopt, 0, sensor_limits, nullptr},
    {"humidity", "Humidity", "Humidity", Quantity::Humidity, LimitForm::Range, Statistic::Mean, 2,
     humidity_limits, take_humidity},
    {"voltage", "Voltage", "Voltage", Quantity::Voltage, LimitForm::Range, Statistic::Mean, 5,
     voltage_limits, take_voltage},
    {"noise", "Noise", "Noise (peak-to-peak)", Quantity::Sample, LimitForm::Span,
     Statistic::PeakToPeak, 0, noise_limits, take_noise},
};

const char* statistic_key(Statistic statistic) {
    switch (statistic) {
        case Statistic::Min: return "min";
        case Statistic::Max: return "max";
        case Statistic::Mean: return "mean";
        case Statistic::Stddev: return "stddev";
        // Handled after the switch, so that every path returns a string; with no default case, a
        // compiler can still warn of a statistic left out.
        case Statistic::PeakToPeak: break;
    }
    return "peak_to_peak";
}

const QuantityRow& quantity_row(Quantity quantity) {
    for (const QuantityRow& row : kQuantities) {
        if (row.quantity == quantity) {
            return row;
        }
    }
    // Not reached for the three quantities, which each have a row; it gives the function a valid
    // reference to return.
    return kQuantities[0];
}

CheckRows user_checks() {
    return {std::begin(kChecks) + 1, std::end(kChecks)};
}

const CheckRow* check_row(std::string_view name) {
    for (const CheckRow& row : kChecks) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

CheckLimits check_limits(const CheckRow& check, const RunLimits& limits) {
    return check.given(limits);
}

std::string limit_words(const CheckRow& check, const RangeLimit& limit) {
    const char* unit = quantity_row(check.quantity).unit;
    // A span has just an upper bound, and its words leave out "at most": "40 counts", where
    // range_words() would give "at most 40 counts".
    return check.form == LimitForm::Span ? limit.hi_text + " " + unit : range_words(limit, unit);
}

const char* figure_name(Quantity quantity, Statistic statistic) {
    for (const FigureRow& row : kFigures) {
        if (row.quantity == quantity && row.statistic == statistic) {
            return row.name;
        }
    }
    return nullptr;
}

const char* limit_figure_name(const CheckRow& check) {
    for (const FigureRow& row : kFigures) {
        // Most figures have a null check, which must be ruled out before a string_view is made of
        // it. The table's order decides the answer: "humidity" gives "humidity.min", and "sensor"
        // matches no row.
        if (row.check != nullptr && std::string_view(row.check) == check.name) {
            return row.name;
        }
    }
    return nullptr;
}

const char* point_figure_name(const CheckRow& check) {
    return check.point ? figure_name(check.quantity, *check.point) : nullptr;
}

Outcome check_outcome(bool missed, bool marginal, bool checked_whole) {
    // The order matters: a miss counts even in a run cut short, while a marginal reading in such a
    // run is reported as not checked, since later readings could still have failed.
    if (missed) {
        return Outcome::Fail;
    }
    if (!checked_whole) {
        return Outcome::NotChecked;
    }
    return marginal ? Outcome::Marginal : Outcome::Pass;
}

Outcome figure_outcome(const std::optional<double>& value, const CheckLimits& limits,
                       bool checked_whole) {
    // A band without a limit is enough to judge by; the value can then come out as marginal but
    // not as failed.
    if (!value || (!limits.limit && !limits.band)) {
        return Outcome::NotChecked;
    }
    const Placing placing = place(*value, limits.limit, limits.band);
    return check_outcome(placing == Placing::Below || placing == Placing::Above,
                         placing == Placing::MarginalBelow || placing == Placing::MarginalAbove,
                         checked_whole);
}

const char* outcome_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass: return "pass";
        case Outcome::Marginal: return "marginal";
        case Outcome::Fail: return "fail";
        case Outcome::NotChecked: break;
    }
    return "not checked";
}

const char* stored_outcome_word(Outcome outcome) {
    return outcome == Outcome::NotChecked ? "skipped" : outcome_word(outcome);
}

}  // namespace adda
