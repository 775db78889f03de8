// SPDX-License-Identifier: GPL-2.0-or-later
// What an unattended run is asked for: how many passes or how long, the limits and the
// reports. The option table fills it through the parsers below, which give one-line errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "measurements/limits.h"

namespace adda {

inline constexpr std::uint32_t kMaxRunSamples = 1000000;
inline constexpr double kMaxRunSeconds = 604800.0;      // one week
inline constexpr double kMaxCardWaitSeconds = 86400.0;  // one day
inline constexpr std::size_t kMaxSerialLength = 64;

struct RunOptions {
    std::optional<std::uint32_t> samples;
    std::optional<double> duration_s;
    RunLimits limits;
    std::string junit_path;  // "-": standard output
    std::string serial;      // the unit under test; empty when not given
    // Who ran it, where, and what the unit is (--operator, --station, --part, --lot); empty
    // when not given (the station is then the host's name).
    std::string operator_name;
    std::string station;
    std::string part;
    std::string lot;
    // How long to wait for a card another instance holds; nullopt: not at all.
    std::optional<double> wait_s;
    std::string html_path;    // --html: the report page of the run
    std::string record_path;  // --from-record: the readings of a record instead of a run
    // --limits: the limit set's file and what it holds, taken into limits once the options
    // are known to fit together.
    std::string limits_path;
    RunLimits file_limits;
    // --limits none: no limit set at all, not even the one the station's configuration names.
    bool no_limit_set = false;

    bool wanted() const { return samples.has_value() || duration_s.has_value(); }
    bool from_record() const { return !record_path.empty(); }
};

// The option's value, or false with error naming the option and the value.
bool parse_run_samples(std::string_view text, RunOptions& options, std::string& error);
// --duration: seconds, or a number and s, m or h ("8h"), above 0 and at most a week.
bool parse_run_duration(std::string_view text, RunOptions& options, std::string& error);
// "LO:HI", ":HI" or "LO:", decimal numbers (a sign, digits, a point).
bool parse_range_limit(const char* option, std::string_view text, RangeLimit& range,
                       std::string& error);
bool parse_noise_limit(std::string_view text, RunLimits& limits, std::string& error);
// 1 to 64 printable ASCII characters.
bool parse_run_serial(std::string_view text, RunOptions& options, std::string& error);
// The same check for the unit's other names (option: "--operator", "--station", "--part",
// "--lot"), into value.
bool parse_run_name(const char* option, std::string_view text, std::string& value,
                    std::string& error);
// Decimal seconds, 0 to 86400.
bool parse_card_wait(std::string_view text, RunOptions& options, std::string& error);
// A number of counts (0 or more) for option, into counts.
bool parse_noise_counts(const char* option, std::string_view text,
                        std::optional<std::uint32_t>& counts, std::string& error);

}  // namespace adda
