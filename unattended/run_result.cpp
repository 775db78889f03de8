// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_result.h"

#include <cstdlib>

#include "formats/number_text.h"

namespace adda {

// Gathers a run's readings into running statistics and per-check counts, then turns those into
// failures, marginal entries, measurements and a verdict. A tally works out the limit and band of
// each check when it is built, takes readings one at a time through add, and can be asked for its
// entries at any point. RunResult builds on the tally with what only the whole run knows: whether
// it was complete, found its card, had an error or came from a record. Voltage is converted to its
// printed text and back before it is judged, so that a verdict agrees with the figure shown.
double shown_voltage(double voltage) {
    return std::strtod(voltage_text(voltage).c_str(), nullptr);
}

// Humidity leaves the switch for the return at the end, so a value is returned on each path and
// the switch still names each quantity.
double reading_value(const RunReading& reading, Quantity quantity) {
    switch (quantity) {
        case Quantity::Sample: return reading.sample;
        case Quantity::Voltage: return reading.voltage;
        case Quantity::Humidity: break;
    }
    return reading.humidity;
}

const std::optional<RangeLimit>& sensor_range() {
    // Worked out once, on the first call, with no user limits, so the reference stays valid for
    // later callers. Relies on the sensor's range being the first entry of kChecks, as failures()
    // does.
    static const std::optional<RangeLimit> range = check_limits(kChecks[0], RunLimits{}).limit;
    return range;
}

RunTally::RunTally(const RunLimits& limits) : limits_(limits) {
    // given_, left_ and kChecks share one index, so entry i of each belongs to the same check.
    for (std::size_t i = 0; i < kCheckCount; ++i) {
        given_[i] = check_limits(kChecks[i], limits_);
    }
}

namespace {

// The value a check judges as it judges it: the voltage as the value line shows it.
double as_judged(const QuantityRow& quantity, double value) {
    return quantity.as_shown ? shown_voltage(value) : value;
}

}  // namespace

void RunTally::add(const RunReading& reading) {
    // The statistics come first because the span check below reads peak_to_peak() and must see
    // this reading in it. They take the value unrounded; rounding for the voltage happens only
    // when it is judged.
    for (const QuantityRow& q : kQuantities) {
        statistics_[static_cast<std::size_t>(q.quantity)].add(reading_value(reading, q.quantity));
    }
    no_answer_ += reading.sample == kSampleNoAnswer ? 1 : 0;
    for (std::size_t i = 0; i < kCheckCount; ++i) {
        const CheckRow& check = kChecks[i];
        const CheckLimits& given = given_[i];
        Left& left = left_[i];
        if (!given.limit && !given.band) {
            continue;
        }
        if (check.form == LimitForm::Span) {
            // The samples' span so far: each reading after which it is beyond a bound counts.
            const double span = of(check.quantity).peak_to_peak();
            // A span never shrinks, so once it passes the limit each later reading counts too.
            // With a limit of 10, samples 100, 105, 112, 108 give spans 0, 5, 12, 12 and a count
            // of 2. A span equal to the limit is still within it.
            if (given.limit && span > *given.limit->hi) {
                ++left.limit.above;
            } else if (given.band && span > *given.band->hi) {
                ++left.band.above;
            }
            continue;
        }
        const QuantityRow& q = quantity_row(check.quantity);
        // One placing per reading, so a reading counts against the limit or the band, not both.
        switch (place(as_judged(q, reading_value(reading, q.quantity)), given.limit, given.band)) {
            case Placing::Below: ++left.limit.below; break;
            case Placing::Above: ++left.limit.above; break;
            case Placing::MarginalBelow: ++left.band.below; break;
            case Placing::MarginalAbove: ++left.band.above; break;
            case Placing::Inside: break;
        }
    }
}

namespace {

// Needs at least one reading outside. The one-sided forms print only the bound that was passed, as
// the other may be open. With 2 below and 3 above of 25, the text begins "5 of 25 readings
// outside" and ends "(3 above, 2 below)".
std::string range_message(std::uint64_t readings, const RangeLimit& range, std::uint64_t below,
                          std::uint64_t above, const char* unit) {
    const std::string of = " of " + std::to_string(readings) + " readings ";
    if (below == 0) {
        return std::to_string(above) + of + "above " + range.hi_text + " " + unit;
    }
    if (above == 0) {
        return std::to_string(below) + of + "below " + range.lo_text + " " + unit;
    }
    return std::to_string(below + above) + of + "outside " + range.lo_text + " to " +
           range.hi_text + " " + unit + " (" + std::to_string(above) + " above, " +
           std::to_string(below) + " below)";
}

// ", the lowest 25, the highest 205": the readings beyond each side of the range that was left.
std::string extremes(const QuantityRow& q, const RunningStatistics& values, std::uint64_t below,
                     std::uint64_t above) {
    std::string out;
    if (below > 0) {
        out += ", the lowest " + fixed(as_judged(q, values.min()), q.decimals);
    }
    if (above > 0) {
        out += ", the highest " + fixed(as_judged(q, values.max()), q.decimals);
    }
    return out;
}

// The entry of a check whose limit or band (range) the readings left (outside), or none.
std::optional<LimitEntry> entry(const CheckRow& check, std::uint64_t readings,
                                const std::optional<RangeLimit>& range,
                                const RunTally::Outside& outside, const RunningStatistics& values) {
    const std::uint64_t count = outside.below + outside.above;
    if (!range || count == 0) {
        return std::nullopt;
    }
    const QuantityRow& q = quantity_row(check.quantity);
    // The span in the text is the whole run's, while count is the readings after which it was
    // already too wide. The message holds the measured value itself, so both texts are the same.
    if (check.form == LimitForm::Span) {
        const std::string message = std::string(check.name) + " of " +
                                    fixed(values.peak_to_peak(), 0) + " " + q.unit + " above " +
                                    range->hi_text + " " + q.unit + " in " + std::to_string(count) +
                                    " of " + std::to_string(readings) + " readings";
        return LimitEntry{check.name, count, message, message};
    }
    const std::string message =
        range_message(readings, *range, outside.below, outside.above, q.unit);
    return LimitEntry{check.name, count, message,
                      message + extremes(q, values, outside.below, outside.above)};
}

// The value a range judged: of the lowest and the highest reading, the one with the least room
// to its bound (beyond it, when a reading left the range).
double worst_case(const RangeLimit& range, double lowest, double highest) {
    // For a range of 20 to 80 with readings from 25 to 70, the room is 5 below and 10 above, so 25
    // is given. Had the highest been 90, its room of -10 would make it the worst. A tie gives the
    // lowest.
    if (range.lo && range.hi) {
        return *range.hi - highest < lowest - *range.lo ? highest : lowest;
    }
    return range.hi ? highest : lowest;
}

}  // namespace

std::vector<LimitEntry> RunTally::failures() const {
    std::vector<LimitEntry> out;
    const std::uint64_t n = readings();
    for (std::size_t i = 0; i < kCheckCount; ++i) {
        const CheckRow& check = kChecks[i];
        std::optional<LimitEntry> missed =
            entry(check, n, given_[i].limit, left_[i].limit, of(check.quantity));
        if (!missed) {
            continue;
        }
        // Compares addresses, which works because check is a reference into kChecks and not a
        // copy.
        if (&check == &kChecks[0]) {
            // Sample 4095 is every bit of the register's reading set: no humidity at all, but a
            // card that leaves the bus undriven (off, absent, its I/O decoding disabled).
            std::string why = ", which no humidity sensor gives";
            // The test for every reading comes first, so a run of a single unanswered reading says
            // "every reading is", not "1 reading is".
            if (no_answer_ > 0) {
                why += ": the card does not seem to answer (" +
                       (no_answer_ == n   ? std::string("every reading is")
                        : no_answer_ == 1 ? std::string("1 reading is")
                                          : std::to_string(no_answer_) + " readings are") +
                       " sample 4095, all bits set)";
            }
            missed->message += why;
            missed->measured += why;
        }
        out.push_back(*missed);
    }
    return out;
}

// A check can appear both here and in failures(), when some readings fell in its band and others
// beyond its limit.
std::vector<LimitEntry> RunTally::marginal() const {
    std::vector<LimitEntry> out;
    const std::uint64_t n = readings();
    for (std::size_t i = 0; i < kCheckCount; ++i) {
        const CheckRow& check = kChecks[i];
        if (auto close = entry(check, n, given_[i].band, left_[i].band, of(check.quantity))) {
            // The lowest and the highest reading may lie beyond the limit, not in the band:
            // a band's entry names no value.
            close->measured = close->message;
            out.push_back(*close);
        }
    }
    return out;
}

std::vector<Measurement> RunTally::measurements(bool checked_whole) const {
    const bool any = readings() > 0;
    std::vector<Measurement> out;
    for (std::size_t i = 0; i < kCheckCount; ++i) {
        const CheckRow& check = kChecks[i];
        const CheckLimits& given = given_[i];
        // A check with a band but no limit gets no measurement, though marginal() can still list
        // it.
        if (!given.limit) {
            continue;
        }
        const QuantityRow& q = quantity_row(check.quantity);
        const Left& left = left_[i];
        Measurement m;
        m.check = &check;
        m.name = check.name;
        m.low = given.limit->lo;
        m.high = given.limit->hi;
        if (given.band) {
            m.warn_low = given.band->lo;
            m.warn_high = given.band->hi;
        }
        m.unit = q.unit;
        m.outcome = check_outcome(left.limit.below + left.limit.above > 0,
                                  left.band.below + left.band.above > 0, checked_whole);
        // Without a reading the value stays absent, rather than taken from empty statistics.
        if (any) {
            const RunningStatistics& values = of(check.quantity);
            m.value = check.form == LimitForm::Span
                          ? values.peak_to_peak()
                          : worst_case(*given.limit, as_judged(q, values.min()),
                                       as_judged(q, values.max()));
        }
        out.push_back(m);
    }
    return out;
}

std::vector<LimitEntry> RunResult::failures() const {
    std::vector<LimitEntry> failed = tally.failures();
    if (from_record() && tally.readings() == 0) {
        // Goes in at the front because the JUnit readings case looks for it only there.
        failed.insert(failed.begin(), LimitEntry{"readings", 0, "the record holds no readings",
                                                 "the record holds no readings"});
    }
    return failed;
}

std::vector<Measurement> RunResult::measurements() const {
    // Nothing was checked without a reading, nor over a run that did not get to its end.
    return tally.measurements(complete() && card_found && tally.readings() > 0);
}

// The order matters: an error outranks an incomplete run, and an incomplete run is not a Fail even
// when a limit was missed, though failures() still lists the miss. Marginal readings leave the
// verdict a Pass.
Verdict RunResult::verdict() const {
    if (!error_line().empty()) {
        return Verdict::Error;
    }
    if (!complete()) {
        return Verdict::Incomplete;
    }
    return failures().empty() ? Verdict::Pass : Verdict::Fail;
}

}  // namespace adda
