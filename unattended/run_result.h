// SPDX-License-Identifier: GPL-2.0-or-later
// What an unattended run found: the card, the figures of its readings, the limits missed and
// the verdict. Built one reading at a time, in constant memory.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "formats/record_lines.h"
#include "formats/verdict_words.h"
#include "measurements/measurements.h"
#include "unattended/run_options.h"
#include "unattended/run_statistics.h"

namespace adda {

// The card as discovery found it.
struct RunCard {
    std::string slot;  // "0000:01:04.0"
    std::uint16_t io_base = 0;
    std::uint16_t irq = 0;
};

// One reading as the value line shows it.
struct RunReading {
    std::int16_t sample = 0;
    double voltage = 0;  // exact: sample / 512
    std::int16_t humidity = 0;
};

// The reading's value of a quantity of the measurements' table.
double reading_value(const RunReading& reading, Quantity quantity);

// The voltage as the value line shows it (voltage_text, formats/record_lines.h), as a number.
double shown_voltage(double voltage);

// A check the readings missed, or a marginal band they left while they stayed within its limit.
struct LimitEntry {
    std::string limit;       // the check's name (kChecks), or "readings": there were none
    std::uint64_t readings;  // how many readings were outside the limit or the band
    std::string message;     // "3 of 25 readings above 60 %RH"
    // The message with the value measured: "3 of 25 readings above 60 %RH, the highest 62".
    std::string measured;
};

// The sample of a read with all twelve bits set, what a card that does not drive the bus gives.
inline constexpr std::int16_t kSampleNoAnswer = 4095;

// One check of a run as the reports list it: the value it judged (the worst case over the
// readings), its limit and marginal band, and its outcome.
struct Measurement {
    const CheckRow* check = nullptr;
    std::string name;             // the check's name
    std::optional<double> value;  // none before the first reading
    std::optional<double> low;    // the limit's bounds, none where open
    std::optional<double> high;
    std::optional<double> warn_low;  // the marginal band's bounds
    std::optional<double> warn_high;
    std::string unit;  // the unit of the quantity it judges
    Outcome outcome = Outcome::NotChecked;
};

// 0 to 100 %RH, the range of the sensor's check: what a humidity sensor can give at all. A
// reading outside it is no humidity, whatever the user's own limits are.
const std::optional<RangeLimit>& sensor_range();

// The figures and the limit counts, kept up to date reading by reading.
class RunTally {
  public:
    explicit RunTally(const RunLimits& limits);
    void add(const RunReading& reading);

    std::uint64_t readings() const { return of(Quantity::Sample).count(); }
    const RunningStatistics& of(Quantity quantity) const {
        return statistics_[static_cast<std::size_t>(quantity)];
    }
    const RunningStatistics& sample() const { return of(Quantity::Sample); }
    const RunningStatistics& voltage() const { return of(Quantity::Voltage); }
    const RunningStatistics& humidity() const { return of(Quantity::Humidity); }
    const RunLimits& limits() const { return limits_; }
    // Each check missed, in the order of kChecks. The sensor's check is always made: a
    // humidity outside 0 to 100 %RH fails the run.
    std::vector<LimitEntry> failures() const;
    // Each marginal band left by readings that stayed within the limit, in the same order.
    std::vector<LimitEntry> marginal() const;
    // The sensor's check, then each limit given, in the order of failures(); a check not
    // missed is not checked unless checked_whole.
    std::vector<Measurement> measurements(bool checked_whole = true) const;

    // How many readings were below and above a range.
    struct Outside {
        std::uint64_t below = 0;
        std::uint64_t above = 0;
    };

  private:
    // What the readings left of a check: its limit, and its marginal band within the limit.
    struct Left {
        Outside limit;
        Outside band;
    };
    static constexpr std::size_t kCheckCount = std::size(kChecks);
    RunLimits limits_;
    std::array<CheckLimits, kCheckCount> given_;  // each check's, out of limits_
    std::array<RunningStatistics, std::size(kQuantities)> statistics_;
    std::array<Left, kCheckCount> left_;
    std::uint64_t no_answer_ = 0;  // readings of sample 4095
};

// The error of the reports written before the first reading, which the final reports replace.
inline constexpr const char* kRunNotFinished = "the run did not finish";

struct RunResult {
    std::string program;  // "adda_test" or "adda_test_sim"
    std::string version;
    // The name a report's suite and cases begin with, before the slot and the serial.
    std::string report_program = "adda_test";
    // The readings came from the simulator's card, not from a card: the summary's card line,
    // the JSON and the JUnit report say so.
    bool simulated = false;
    RunCard card;
    std::string serial;  // the unit under test (--serial); empty when not given
    // The unit's other names and who ran it where (--operator, --part, --lot); empty when not
    // given. The station is --station's, or the host's name.
    std::string operator_name;
    std::string station;
    std::string part;
    std::string lot;
    std::string host;                  // the machine's host name
    std::vector<std::string> command;  // the program's argument vector
    std::int64_t started_unix_ms = 0;
    std::int64_t ended_unix_ms = 0;
    double elapsed_s = 0;
    std::uint64_t started_us = 0;  // the run's clock when the passes began (the card held)
    // The time the run waited for a card another program held (--wait), before its start.
    double waited_s = 0;
    std::optional<std::uint32_t> planned_samples;
    std::optional<double> planned_s;
    int signal = 0;          // the signal that cut the run short; 0: it ran to its end
    bool card_found = true;  // false: the probe found no card and no reading was taken
    // The run has begun and has no end yet: the reports written before its first reading, which
    // the final ones replace, stand for it. They read as a run that ended with kRunNotFinished,
    // which is what a reader finds when the run never gets to its end (a crash, SIGKILL, a
    // power loss).
    bool running = false;
    // The line of the error that ended the run before its end, as on stderr; empty when none.
    std::string error;
    std::string record;  // the readings came from this record, not from a card
    RunTally tally{RunLimits{}};

    // The error the reports give: kRunNotFinished while the run is running, else error.
    std::string error_line() const { return running ? kRunNotFinished : error; }
    bool complete() const { return signal == 0 && error_line().empty(); }
    bool from_record() const { return !record.empty(); }
    // The limits missed; a record with no reading at all is a failure too, never a pass.
    std::vector<LimitEntry> failures() const;
    // The tally's measurements; a check not missed is not checked when the run did not get to
    // its end or took no reading.
    std::vector<Measurement> measurements() const;
    Verdict verdict() const;
};

}  // namespace adda
