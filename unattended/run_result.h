// SPDX-License-Identifier: GPL-2.0-or-later
// What an unattended run found: the card, the figures of its readings, the limits missed and
// the verdict. Built one reading at a time, in constant memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/record_lines.h"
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

// The voltage as the value line shows it (voltage_text, formats/record_lines.h), as a number.
double shown_voltage(double voltage);

// A check the readings missed, or a marginal band they left while they stayed within its limit.
struct LimitEntry {
    std::string limit;       // "sensor", "humidity", "voltage", "noise" (or "readings": none)
    std::uint64_t readings;  // how many readings were outside the limit or the band
    std::string message;     // "3 of 25 readings above 60 %RH"
    // The message with the value measured: "3 of 25 readings above 60 %RH, the highest 62".
    std::string measured;
};

// What a humidity sensor can give at all: a reading outside it is no humidity, whatever the
// user's own limits are.
inline constexpr double kSensorLowest = 0;
inline constexpr double kSensorHighest = 100;
// The sample of a read with all twelve bits set, what a card that does not drive the bus gives.
inline constexpr std::int16_t kSampleNoAnswer = 4095;

// One check of a run as the reports list it: the value it judged (the worst case over the
// readings), its limit and marginal band, and its outcome.
struct Measurement {
    std::string name;             // "sensor", "humidity", "voltage", "noise"
    std::optional<double> value;  // none before the first reading
    std::optional<double> low;    // the limit's bounds, none where open
    std::optional<double> high;
    std::optional<double> warn_low;  // the marginal band's bounds
    std::optional<double> warn_high;
    std::string unit;     // "%RH", "V", "counts"
    std::string outcome;  // "pass", "marginal", "fail", or "not checked" (see RunResult)
};

// Where a value lies against a limit and its marginal band, both inclusive.
enum class Placing { Inside, MarginalBelow, MarginalAbove, Below, Above };
Placing place(double value, const std::optional<RangeLimit>& limit,
              const std::optional<RangeLimit>& warn);

// 0 to 100 %RH, the range of the sensor's check.
const std::optional<RangeLimit>& sensor_range();

enum class Verdict { Pass, Fail, Incomplete, Error };
// The verdict as the JSON summary and the results store name it: "pass", "fail", "error" or
// "incomplete".
const char* verdict_word(Verdict verdict);

// The figures and the limit counts, kept up to date reading by reading.
class RunTally {
  public:
    explicit RunTally(const RunLimits& limits) : limits_(limits) {}
    void add(const RunReading& reading);

    std::uint64_t readings() const { return sample_.count(); }
    const RunningStatistics& sample() const { return sample_; }
    const RunningStatistics& voltage() const { return voltage_; }
    const RunningStatistics& humidity() const { return humidity_; }
    const RunLimits& limits() const { return limits_; }
    // Each check missed, in the order sensor, humidity, voltage, noise. The sensor's check
    // is always made: a humidity outside 0 to 100 %RH fails the run.
    std::vector<LimitEntry> failures() const;
    // Each marginal band left by readings that stayed within the limit, in the same order.
    std::vector<LimitEntry> marginal() const;
    // The sensor's check, then each limit given, in the order of failures().
    std::vector<Measurement> measurements() const;

  private:
    struct Outside {
        std::uint64_t below = 0;
        std::uint64_t above = 0;
    };
    RunLimits limits_;
    RunningStatistics sample_;
    RunningStatistics voltage_;
    RunningStatistics humidity_;
    Outside humidity_outside_;
    Outside voltage_outside_;
    Outside humidity_marginal_;
    Outside voltage_marginal_;
    Outside sensor_outside_;
    std::uint64_t no_answer_ = 0;  // readings of sample 4095
    std::uint64_t noisy_ = 0;      // readings after which the samples spanned more than the limit
    std::uint64_t marginally_noisy_ = 0;  // ... more than the band, and no more than the limit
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
    // The tally's measurements; a check not missed is "not checked" when the run did not get
    // to its end or took no reading.
    std::vector<Measurement> measurements() const;
    Verdict verdict() const;
    // "PASS", "PASS (marginal: 3 of 25 readings above 55 %RH)",
    // "FAIL: 3 of 25 readings above 60 %RH", "INCOMPLETE: ..." or "ERROR: ...".
    std::string verdict_line() const;
};

// "SIGINT" for the signals that cut a run short, else "signal N".
std::string signal_name(int signal);

}  // namespace adda
