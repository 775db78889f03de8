// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_result.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "unattended/report_numbers.h"
#include "unattended/run_outcome.h"

namespace adda {

// Judges readings against the sensor's range and the given limits, and words what was found.
// RunTally::add() places each reading as it comes in and keeps only counters and running
// statistics; failures(), marginal() and measurements() later turn these into entries, and
// RunResult adds what the run as a whole decides, such as an error, an early end or an empty
// record. Voltages are formatted and parsed back before they are judged, so that a verdict agrees
// with the printed figure.
double shown_voltage(double voltage) {
    return std::strtod(voltage_text(voltage).c_str(), nullptr);
}

// The limit is tested before the warning band, so a value beyond both is a failure and not a
// marginal one. A value equal to a bound is within it. With a limit of 20 to 60 and a band of 25
// to 55, 61 is Above, 60 is MarginalAbove and 55 is Inside.
Placing place(double value, const std::optional<RangeLimit>& limit,
              const std::optional<RangeLimit>& warn) {
    if (limit && limit->lo && value < *limit->lo) {
        return Placing::Below;
    }
    if (limit && limit->hi && value > *limit->hi) {
        return Placing::Above;
    }
    if (warn && warn->lo && value < *warn->lo) {
        return Placing::MarginalBelow;
    }
    if (warn && warn->hi && value > *warn->hi) {
        return Placing::MarginalAbove;
    }
    return Placing::Inside;
}

// The statistics take the reading first, because the noise check below needs a span that includes
// it.
void RunTally::add(const RunReading& reading) {
    sample_.add(reading.sample);
    voltage_.add(reading.voltage);
    humidity_.add(reading.humidity);
    const auto count = [](Placing placing, Outside& outside, Outside& marginal) {
        switch (placing) {
            case Placing::Below: ++outside.below; break;
            case Placing::Above: ++outside.above; break;
            case Placing::MarginalBelow: ++marginal.below; break;
            case Placing::MarginalAbove: ++marginal.above; break;
            case Placing::Inside: break;
        }
    };
    // Takes the place of a marginal counter: without a warning range place() gives no marginal
    // result, so it stays at zero.
    Outside no_band;
    count(place(reading.humidity, sensor_range(), std::nullopt), sensor_outside_, no_band);
    no_answer_ += reading.sample == kSampleNoAnswer ? 1 : 0;
    count(place(reading.humidity, limits_.humidity, limits_.warn_humidity), humidity_outside_,
          humidity_marginal_);
    // Without a voltage limit the formatting and parsing in shown_voltage() is spared for each
    // reading.
    if (limits_.voltage) {
        count(place(shown_voltage(reading.voltage), limits_.voltage, limits_.warn_voltage),
              voltage_outside_, voltage_marginal_);
    }
    // The span covers all readings so far and cannot shrink, so once it passes the limit each
    // later reading counts as noisy. With a limit of 5, the samples 100, 103, 106 and 104 give
    // spans of 0, 3, 6 and 6, and two noisy readings.
    const double span = sample_.peak_to_peak();
    if (limits_.noise && span > static_cast<double>(*limits_.noise)) {
        ++noisy_;
    } else if (limits_.warn_noise && span > static_cast<double>(*limits_.warn_noise)) {
        ++marginally_noisy_;
    }
}

// Returns one lasting object as an optional, the form the user's limits have, so that place() and
// Counted take both alike and may hold a reference to it.
const std::optional<RangeLimit>& sensor_range() {
    static const std::optional<RangeLimit> range =
        RangeLimit{kSensorLowest, kSensorHighest, "0", "100"};
    return range;
}

namespace {

// At least one count must be above zero, which range_entry() sees to. An open side has a count of
// zero, so its text is not used. With 2 of 25 readings above 60 the message is "2 of 25 readings
// above 60 %RH"; with 1 below 20 as well it is "3 of 25 readings outside 20 to 60 %RH (2 above, 1
// below)".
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

// Holds references to the range and the statistics, so it must not outlive the tally they belong
// to.
struct Counted {
    const std::optional<RangeLimit>& range;
    std::uint64_t below;
    std::uint64_t above;
    const RunningStatistics& values;
    int decimals;  // as the value line shows them
    bool volts;    // the values are the exact voltages: judged as the line shows them
};

double as_shown(const Counted& c, double value) {
    return c.volts ? shown_voltage(value) : value;
}

// ", the lowest 25, the highest 205": the readings beyond each side of the range that was left.
std::string extremes(const Counted& c) {
    std::string out;
    // A count above zero on this side means that the lowest reading is among those counted or lies
    // still further out.
    if (c.below > 0) {
        out += ", the lowest " + fixed(as_shown(c, c.values.min()), c.decimals);
    }
    if (c.above > 0) {
        out += ", the highest " + fixed(as_shown(c, c.values.max()), c.decimals);
    }
    return out;
}

// Gives no entry when there is no range or no reading left it, so the callers can try each check
// and keep what comes back.
std::optional<LimitEntry> range_entry(const char* name, std::uint64_t readings, const Counted& c,
                                      const char* unit) {
    if (!c.range || c.below + c.above == 0) {
        return std::nullopt;
    }
    const std::string message = range_message(readings, *c.range, c.below, c.above, unit);
    // The message has the counts alone; the measured text adds the extreme values to it.
    return LimitEntry{name, c.below + c.above, message, message + extremes(c)};
}

// The span given is that of the whole run, while the count is of the readings at which the growing
// span was already too wide.
std::optional<LimitEntry> noise_entry(std::uint64_t readings,
                                      const std::optional<std::uint32_t>& noise,
                                      std::uint64_t noisy, double span) {
    if (!noise || noisy == 0) {
        return std::nullopt;
    }
    char text[160];
    // The casts match %llu, since a 64-bit count may be a different type on another platform.
    std::snprintf(
        text, sizeof text, "noise of %.0f counts above %u counts in %llu of %llu readings", span,
        *noise, static_cast<unsigned long long>(noisy), static_cast<unsigned long long>(readings));
    return LimitEntry{"noise", noisy, text, text};
}

// The value a range judged: of the lowest and the highest reading, the one with the least room
// to its bound (beyond it, when a reading left the range).
double worst_case(const RangeLimit& range, double lowest, double highest) {
    // Compares the room left on each side, which is negative beyond a bound. For 20 to 60 with
    // readings from 30 to 55 the room is 10 below and 5 above, so 55 is chosen; with readings from
    // 15 to 62 it is -5 and -2, so 15 is. Equal room gives the lowest.
    if (range.lo && range.hi) {
        return *range.hi - highest < lowest - *range.lo ? highest : lowest;
    }
    return range.hi ? highest : lowest;
}

}  // namespace

std::vector<LimitEntry> RunTally::failures() const {
    std::vector<LimitEntry> out;
    const std::uint64_t n = readings();
    if (auto sensor = range_entry(
            "sensor", n,
            {sensor_range(), sensor_outside_.below, sensor_outside_.above, humidity_, 0, false},
            "%RH")) {
        // Sample 4095 is every bit of the register's reading set: no humidity at all, but a
        // card that leaves the bus undriven (off, absent, its I/O decoding disabled).
        std::string why = ", which no humidity sensor gives";
        // "every reading" is tested first, so a run of a single unanswered reading says that and
        // not "1 reading".
        if (no_answer_ > 0) {
            why += ": the card does not seem to answer (" +
                   (no_answer_ == n   ? std::string("every reading is")
                    : no_answer_ == 1 ? std::string("1 reading is")
                                      : std::to_string(no_answer_) + " readings are") +
                   " sample 4095, all bits set)";
        }
        sensor->message += why;
        sensor->measured += why;
        out.push_back(*sensor);
    }
    for (auto entry : {range_entry("humidity", n,
                                   {limits_.humidity, humidity_outside_.below,
                                    humidity_outside_.above, humidity_, 0, false},
                                   "%RH"),
                       range_entry("voltage", n,
                                   {limits_.voltage, voltage_outside_.below, voltage_outside_.above,
                                    voltage_, 5, true},
                                   "V"),
                       noise_entry(n, limits_.noise, noisy_, sample_.peak_to_peak())}) {
        if (entry) {
            out.push_back(*entry);
        }
    }
    return out;
}

// Lists the readings that were within a limit but in its warning band. The sensor's range has no
// band and so no entry here.
std::vector<LimitEntry> RunTally::marginal() const {
    std::vector<LimitEntry> out;
    const std::uint64_t n = readings();
    for (auto entry :
         {range_entry("humidity", n,
                      {limits_.warn_humidity, humidity_marginal_.below, humidity_marginal_.above,
                       humidity_, 0, false},
                      "%RH"),
          range_entry("voltage", n,
                      {limits_.warn_voltage, voltage_marginal_.below, voltage_marginal_.above,
                       voltage_, 5, true},
                      "V"),
          noise_entry(n, limits_.warn_noise, marginally_noisy_, sample_.peak_to_peak())}) {
        if (entry) {
            // The lowest and the highest reading may lie beyond the limit, not in the band:
            // a band's entry names no value.
            entry->measured = entry->message;
            out.push_back(*entry);
        }
    }
    return out;
}

std::vector<Measurement> RunTally::measurements() const {
    const std::vector<LimitEntry> failed = failures();
    const std::vector<LimitEntry> close = marginal();
    // Failures are searched first: a check with readings both beyond the limit and in the band is
    // a "fail".
    const auto outcome = [&](const std::string& name) {
        for (const LimitEntry& f : failed) {
            if (f.limit == name) {
                return "fail";
            }
        }
        for (const LimitEntry& m : close) {
            if (m.limit == name) {
                return "marginal";
            }
        }
        return "pass";
    };
    // Without a reading there is no lowest or highest value to judge, so the value stays empty.
    const bool any = readings() > 0;
    std::vector<Measurement> out;
    const auto range = [&](const char* name, const std::optional<RangeLimit>& limit,
                           const std::optional<RangeLimit>& warn, const RunningStatistics& values,
                           bool volts, const char* unit) {
        if (!limit) {
            return;
        }
        Measurement m{name,         std::nullopt, limit->lo, limit->hi,
                      std::nullopt, std::nullopt, unit,      outcome(name)};
        if (warn) {
            m.warn_low = warn->lo;
            m.warn_high = warn->hi;
        }
        if (any) {
            // Rounded as in add(), so that the value shown cannot contradict the count of readings
            // outside.
            const double lowest = volts ? shown_voltage(values.min()) : values.min();
            const double highest = volts ? shown_voltage(values.max()) : values.max();
            m.value = worst_case(*limit, lowest, highest);
        }
        out.push_back(m);
    };
    range("sensor", sensor_range(), std::nullopt, humidity_, false, "%RH");
    range("humidity", limits_.humidity, limits_.warn_humidity, humidity_, false, "%RH");
    range("voltage", limits_.voltage, limits_.warn_voltage, voltage_, true, "V");
    if (limits_.noise) {
        // Noise has an upper bound alone, so both lower bounds stay empty.
        Measurement m{"noise",      std::nullopt, std::nullopt, static_cast<double>(*limits_.noise),
                      std::nullopt, std::nullopt, "counts",     outcome("noise")};
        if (limits_.warn_noise) {
            m.warn_high = static_cast<double>(*limits_.warn_noise);
        }
        if (any) {
            m.value = sample_.peak_to_peak();
        }
        out.push_back(m);
    }
    return out;
}

std::vector<LimitEntry> RunResult::failures() const {
    std::vector<LimitEntry> failed = tally.failures();
    if (from_record() && tally.readings() == 0) {
        // Put at the front, where the report's readings case looks for it.
        failed.insert(failed.begin(), LimitEntry{"readings", 0, "the record holds no readings",
                                                 "the record holds no readings"});
    }
    return failed;
}

std::vector<Measurement> RunResult::measurements() const {
    std::vector<Measurement> out = tally.measurements();
    // Nothing was checked without a reading, nor over a run that did not get to its end.
    if (!complete() || !card_found || tally.readings() == 0) {
        // A tally alone says "pass" where nothing failed. That is withdrawn here, while a failure
        // already seen stands even in a run cut short.
        for (Measurement& m : out) {
            if (m.outcome != "fail") {
                m.outcome = "not checked";
            }
        }
    }
    return out;
}

// Without a default label, a compiler can warn of a verdict added later and not handled here.
const char* verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass: return "pass";
        case Verdict::Fail: return "fail";
        case Verdict::Error: return "error";
        case Verdict::Incomplete: break;
    }
    return "incomplete";
}

// An error outranks an early end, which outranks a missed limit: a run stopped by a signal is
// Incomplete even when failures() has entries.
Verdict RunResult::verdict() const {
    if (!error_line().empty()) {
        return Verdict::Error;
    }
    if (!complete()) {
        return Verdict::Incomplete;
    }
    return failures().empty() ? Verdict::Pass : Verdict::Fail;
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGALRM: return "SIGALRM";
        default: return "signal " + std::to_string(signal);
    }
}

std::string RunResult::verdict_line() const {
    return run_outcome(*this).line;
}

}  // namespace adda
