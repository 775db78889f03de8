// SPDX-License-Identifier: GPL-2.0-or-later
// The limits a run is checked against, as the command line or a limit set gives them, and the
// one rule of where a value lies against a limit and its marginal band.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace adda {

// A range of values, both bounds inclusive; a bound left out is open. The texts are the
// bounds as given, for the messages.
struct RangeLimit {
    std::optional<double> lo;
    std::optional<double> hi;
    std::string lo_text;
    std::string hi_text;
};

// The range as given: "LO:HI", ":HI" or "LO:".
std::string range_text(const RangeLimit& range);

// The range in words: "30 to 60 %RH", "at least 1.5 V", "at most 40 counts".
std::string range_words(const RangeLimit& range, const char* unit);

// A named set of limits read from a file (--limits): its id, its version, the part number it
// is for (empty: any), and the SHA-256 of the file's bytes in lower-case hexadecimal.
struct LimitSetName {
    std::string id;
    std::string version;
    std::string part;
    std::string sha256;
};

// Each check's limit and marginal band (measurements/measurements.h lists the checks and
// reads them through check_limits()).
struct RunLimits {
    std::optional<RangeLimit> humidity;  // %RH as the value line shows it
    std::optional<RangeLimit> voltage;   // volts, as the value line shows them (five decimals)
    std::optional<std::uint32_t> noise;  // at most this many counts from min to max
    // The marginal bands, each inside its limit: a reading within the limit but outside its
    // band still passes, and is counted as marginal. A bound left out has no band on its side.
    std::optional<RangeLimit> warn_humidity;
    std::optional<RangeLimit> warn_voltage;
    std::optional<std::uint32_t> warn_noise;
    // Where the limits came from when they came from a limit set; nullopt: the command line.
    std::optional<LimitSetName> set;

    // Whether any check's limit or band is given.
    bool any() const;
};

// Whether a marginal band lies inside its limit: no value in the band (its open sides taking
// the limit's own bounds) is outside the limit, and the band is no empty range.
bool band_inside(const RangeLimit& band, const RangeLimit& limit);

// Where a value lies against a limit and its marginal band, both inclusive.
enum class Placing { Inside, MarginalBelow, MarginalAbove, Below, Above };
Placing place(double value, const std::optional<RangeLimit>& limit,
              const std::optional<RangeLimit>& warn);

}  // namespace adda
