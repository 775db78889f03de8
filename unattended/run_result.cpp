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

void RunTally::add(const RunReading& reading) {
    sample_.add(reading.sample);
    voltage_.add(reading.voltage);
    humidity_.add(reading.humidity);
    const auto count = [](const std::optional<RangeLimit>& range, double value, Outside& outside) {
        if (!range) {
            return;
        }
        if (range->lo && value < *range->lo) {
            ++outside.below;
        } else if (range->hi && value > *range->hi) {
            ++outside.above;
        }
    };
    count(limits_.humidity, reading.humidity, humidity_outside_);
    if (limits_.voltage) {
        count(limits_.voltage, shown_voltage(reading.voltage), voltage_outside_);
    }
    if (limits_.noise && sample_.peak_to_peak() > static_cast<double>(*limits_.noise)) {
        ++noisy_;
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

std::vector<LimitFailure> RunTally::failures() const {
    std::vector<LimitFailure> failures;
    const auto range = [&](const char* name, const std::optional<RangeLimit>& limit,
                           const Outside& outside, const char* unit) {
        if (limit && outside.below + outside.above > 0) {
            failures.push_back(LimitFailure{
                name, outside.below + outside.above,
                range_message(readings(), *limit, outside.below, outside.above, unit)});
        }
    };
    range("humidity", limits_.humidity, humidity_outside_, "%RH");
    range("voltage", limits_.voltage, voltage_outside_, "V");
    if (limits_.noise && noisy_ > 0) {
        char text[160];
        std::snprintf(
            text, sizeof text, "noise of %.0f counts above %u counts in %llu of %llu readings",
            sample_.peak_to_peak(), *limits_.noise, static_cast<unsigned long long>(noisy_),
            static_cast<unsigned long long>(readings()));
        failures.push_back(LimitFailure{"noise", noisy_, text});
    }
    return failures;
}

Verdict RunResult::verdict() const {
    if (!error.empty()) {
        return Verdict::Error;
    }
    if (!complete()) {
        return Verdict::Incomplete;
    }
    return tally.failures().empty() ? Verdict::Pass : Verdict::Fail;
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(signal);
    }
}

std::string RunResult::verdict_line() const {
    std::string failed;
    for (const LimitFailure& failure : tally.failures()) {
        failed += (failed.empty() ? "" : "; ") + failure.message;
    }
    switch (verdict()) {
        case Verdict::Pass: return "PASS";
        case Verdict::Fail: return "FAIL: " + failed;
        case Verdict::Error: return "ERROR: " + error;
        case Verdict::Incomplete: break;
    }
    return "INCOMPLETE: ended by " + signal_name(signal) + " after " +
           std::to_string(tally.readings()) + " readings" +
           (failed.empty() ? "" : "; so far " + failed);
}

}  // namespace adda
