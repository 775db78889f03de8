// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_result.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace adda {

double shown_voltage(double voltage) {
    char text[32];
    std::snprintf(text, sizeof text, "%.5f", voltage);
    return std::strtod(text, nullptr);
}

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
    count(place(reading.humidity, limits_.humidity, limits_.warn_humidity), humidity_outside_,
          humidity_marginal_);
    if (limits_.voltage) {
        count(place(shown_voltage(reading.voltage), limits_.voltage, limits_.warn_voltage),
              voltage_outside_, voltage_marginal_);
    }
    const double span = sample_.peak_to_peak();
    if (limits_.noise && span > static_cast<double>(*limits_.noise)) {
        ++noisy_;
    } else if (limits_.warn_noise && span > static_cast<double>(*limits_.warn_noise)) {
        ++marginally_noisy_;
    }
}

namespace {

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

}  // namespace

namespace {

struct Counted {
    const std::optional<RangeLimit>& range;
    std::uint64_t below;
    std::uint64_t above;
};

// The entries of a verdict: one per range left by some readings, then the noise.
std::vector<LimitFailure> entries(std::uint64_t readings, const Counted& humidity,
                                  const Counted& voltage, const std::optional<std::uint32_t>& noise,
                                  std::uint64_t noisy, double span) {
    std::vector<LimitFailure> out;
    const auto range = [&](const char* name, const Counted& c, const char* unit) {
        if (c.range && c.below + c.above > 0) {
            out.push_back(LimitFailure{name, c.below + c.above,
                                       range_message(readings, *c.range, c.below, c.above, unit)});
        }
    };
    range("humidity", humidity, "%RH");
    range("voltage", voltage, "V");
    if (noise && noisy > 0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "noise of %.0f counts above %u counts in %llu of %llu readings", span, *noise,
                      static_cast<unsigned long long>(noisy),
                      static_cast<unsigned long long>(readings));
        out.push_back(LimitFailure{"noise", noisy, text});
    }
    return out;
}

}  // namespace

std::vector<LimitFailure> RunTally::failures() const {
    return entries(readings(), {limits_.humidity, humidity_outside_.below, humidity_outside_.above},
                   {limits_.voltage, voltage_outside_.below, voltage_outside_.above}, limits_.noise,
                   noisy_, sample_.peak_to_peak());
}

std::vector<LimitFailure> RunTally::marginal() const {
    return entries(readings(),
                   {limits_.warn_humidity, humidity_marginal_.below, humidity_marginal_.above},
                   {limits_.warn_voltage, voltage_marginal_.below, voltage_marginal_.above},
                   limits_.warn_noise, marginally_noisy_, sample_.peak_to_peak());
}

std::vector<LimitFailure> RunResult::failures() const {
    std::vector<LimitFailure> failed = tally.failures();
    if (from_record() && tally.readings() == 0) {
        failed.insert(failed.begin(), LimitFailure{"readings", 0, "the record holds no readings"});
    }
    return failed;
}

Verdict RunResult::verdict() const {
    if (!error.empty()) {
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
    std::string failed;
    for (const LimitFailure& failure : failures()) {
        failed += (failed.empty() ? "" : "; ") + failure.message;
    }
    std::string marginal;
    for (const LimitFailure& entry : tally.marginal()) {
        marginal += (marginal.empty() ? "" : "; ") + entry.message;
    }
    switch (verdict()) {
        case Verdict::Pass: return marginal.empty() ? "PASS" : "PASS (marginal: " + marginal + ")";
        case Verdict::Fail: return "FAIL: " + failed;
        case Verdict::Error: return "ERROR: " + error;
        case Verdict::Incomplete: break;
    }
    return "INCOMPLETE: ended by " + signal_name(signal) + " after " +
           std::to_string(tally.readings()) + " readings" +
           (failed.empty() ? "" : "; so far " + failed);
}

}  // namespace adda
