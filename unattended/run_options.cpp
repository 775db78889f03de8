// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_options.h"

#include <cstddef>

#include "formats/parse_number.h"
#include "formats/printable.h"

namespace adda {

namespace {

std::string quoted(std::string_view text) {
    return "'" + printable(text) + "'";
}

}  // namespace

// The option is stored only once the whole text has passed; on failure only error is written. The
// count is also zero-checked here because 0 parses as a number but asks for no run.
bool parse_run_samples(std::string_view text, RunOptions& options, std::string& error) {
    std::uint64_t count = 0;
    // Seven characters are enough for 1000000, so longer text is refused before it is parsed, even
    // when the extra characters are leading zeros: 00000010 fails.
    if (text.size() > 7 || !parse_number(text, NumberBase::kDecimal, kMaxRunSamples, count) ||
        count == 0) {
        error = "--samples: " + quoted(text) + " is not a count from 1 to 1000000";
        return false;
    }
    options.samples = static_cast<std::uint32_t>(count);
    return true;
}

bool parse_run_duration(std::string_view text, RunOptions& options, std::string& error) {
    // Seconds, or a number with its unit: 90s, 15m, 8h (an overnight soak).
    std::string_view number = text;
    double unit = 1.0;
    // The position of the last character in "smh" picks the factor, so kUnits must keep the same
    // order. Empty text is looked up as '\0', which the view does not contain, so back() is not
    // called on it. For "8h" the position is 2, the number left is "8", and the result is 8 * 3600
    // = 28800 s.
    if (const std::size_t at = std::string_view("smh").find(text.empty() ? '\0' : text.back());
        at != std::string_view::npos) {
        constexpr double kUnits[] = {1.0, 60.0, 3600.0};
        unit = kUnits[at];
        number.remove_suffix(1);
    }
    double value = 0;
    const bool parsed = parse_decimal(number, value);
    const double seconds = value * unit;
    // The bounds apply after the unit: 168h is 604800 s and passes, 169h is 608400 s and does not.
    // Writing the test as !(seconds > 0.0) refuses a NaN as well.
    if (!parsed || !(seconds > 0.0) || seconds > kMaxRunSeconds) {
        error = "--duration: " + quoted(text) +
                " is not a time above 0 and at most 168h: seconds, or a number with s, m or h";
        return false;
    }
    options.duration_s = seconds;
    return true;
}

bool parse_run_serial(std::string_view text, RunOptions& options, std::string& error) {
    return parse_run_name("--serial", text, options.serial, error);
}

bool parse_run_name(const char* option, std::string_view text, std::string& value,
                    std::string& error) {
    bool printable_ascii = !text.empty() && text.size() <= kMaxSerialLength;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first comparison;
        // where it is unsigned they fail the second. Either way UTF-8 letters are refused.
        printable_ascii = printable_ascii && c >= 0x20 && c < 0x7F;
    }
    if (!printable_ascii) {
        // At most 64 characters of the value are quoted, with dots when it was cut, so a very long
        // argument cannot flood the one-line error.
        error = std::string(option) + ": " + quoted(text.substr(0, kMaxSerialLength)) +
                (text.size() > kMaxSerialLength ? "..." : "") +
                " is not 1 to 64 printable characters";
        return false;
    }
    // Spaces alone name nothing: the report would show a name that reads as none.
    if (text.find_first_not_of(' ') == std::string_view::npos) {
        error = std::string(option) + ": " + quoted(text) + " is only spaces: " +
                (std::string_view(option) == "--serial" ? "give the unit's serial" : "give a name");
        return false;
    }
    // Spaces around or inside the name are kept as given.
    value = std::string(text);
    return true;
}

bool parse_card_wait(std::string_view text, RunOptions& options, std::string& error) {
    double seconds = 0;
    // Zero is accepted here, unlike for a duration.
    if (!parse_decimal(text, seconds) || !(seconds >= 0.0) || seconds > kMaxCardWaitSeconds) {
        error = "--wait: " + quoted(text) + " is not a number of seconds from 0 to 86400";
        return false;
    }
    options.wait_s = seconds;
    return true;
}

bool parse_range_limit(const char* option, std::string_view text, RangeLimit& range,
                       std::string& error) {
    const auto colon = text.find(':');
    // Sets the error and returns false, so each check below can refuse in one statement.
    const auto bad = [&](const std::string& why) {
        error = std::string(option) + ": " + quoted(text) + " " + why;
        return false;
    };
    if (colon == std::string_view::npos) {
        return bad("is not a range LO:HI (either bound may be left out: :HI, LO:)");
    }
    // Both bounds are gathered in a local, so a refused text leaves the caller's range as it was.
    RangeLimit parsed;
    // The split is at the first colon: ":60" gives an empty low text and "60" as the high one, and
    // only the high bound is set.
    parsed.lo_text = std::string(text.substr(0, colon));
    parsed.hi_text = std::string(text.substr(colon + 1));
    if (parsed.lo_text.empty() && parsed.hi_text.empty()) {
        return bad("gives neither bound");
    }
    double value = 0;
    if (!parsed.lo_text.empty()) {
        if (!parse_decimal(parsed.lo_text, value)) {
            return bad("has a low bound that is not a number");
        }
        parsed.lo = value;
    }
    if (!parsed.hi_text.empty()) {
        if (!parse_decimal(parsed.hi_text, value)) {
            return bad("has a high bound that is not a number");
        }
        parsed.hi = value;
    }
    // Equal bounds pass, so "5:5" is a range of one value.
    if (parsed.lo && parsed.hi && *parsed.lo > *parsed.hi) {
        return bad("has its low bound above its high bound");
    }
    range = parsed;
    return true;
}

bool parse_noise_counts(const char* option, std::string_view text,
                        std::optional<std::uint32_t>& counts, std::string& error) {
    std::uint64_t value = 0;
    // Nine digits at most keep the value within 999999999, which fits 32 bits, so the cast below
    // loses nothing.
    if (text.size() > 9 || !parse_number(text, NumberBase::kDecimal, 999999999, value)) {
        error =
            std::string(option) + ": " + quoted(text) + " is not a number of counts (0 or more)";
        return false;
    }
    counts = static_cast<std::uint32_t>(value);
    return true;
}

bool parse_noise_limit(std::string_view text, RunLimits& limits, std::string& error) {
    return parse_noise_counts("--expect-noise", text, limits.noise, error);
}

}  // namespace adda
