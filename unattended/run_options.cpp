// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended/run_options.h"

#include "backends/linux/printable.h"
#include "emulation/parse_number.h"

namespace adda {

namespace {

std::string quoted(std::string_view text) {
    return "'" + printable(text) + "'";
}

}  // namespace

bool parse_run_samples(std::string_view text, RunOptions& options, std::string& error) {
    std::uint64_t count = 0;
    if (text.size() > 7 || !parse_number(text, NumberBase::kDecimal, kMaxRunSamples, count) ||
        count == 0) {
        error = "--samples: " + quoted(text) + " is not a count from 1 to 1000000";
        return false;
    }
    options.samples = static_cast<std::uint32_t>(count);
    return true;
}

bool parse_run_duration(std::string_view text, RunOptions& options, std::string& error) {
    double seconds = 0;
    if (!parse_decimal(text, seconds) || !(seconds > 0.0) || seconds > kMaxRunSeconds) {
        error = "--duration: " + quoted(text) +
                " is not a number of seconds above 0 and at most 604800";
        return false;
    }
    options.duration_s = seconds;
    return true;
}

bool parse_run_serial(std::string_view text, RunOptions& options, std::string& error) {
    bool printable_ascii = !text.empty() && text.size() <= kMaxSerialLength;
    for (const char c : text) {
        printable_ascii = printable_ascii && c >= 0x20 && c < 0x7F;
    }
    if (!printable_ascii) {
        error = "--serial: " + quoted(text.substr(0, kMaxSerialLength)) +
                (text.size() > kMaxSerialLength ? "..." : "") +
                " is not 1 to 64 printable characters";
        return false;
    }
    options.serial = std::string(text);
    return true;
}

bool parse_card_wait(std::string_view text, RunOptions& options, std::string& error) {
    double seconds = 0;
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
    const auto bad = [&](const std::string& why) {
        error = std::string(option) + ": " + quoted(text) + " " + why;
        return false;
    };
    if (colon == std::string_view::npos) {
        return bad("is not a range LO:HI (either bound may be left out: :HI, LO:)");
    }
    RangeLimit parsed;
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
    if (parsed.lo && parsed.hi && *parsed.lo > *parsed.hi) {
        return bad("has its low bound above its high bound");
    }
    range = parsed;
    return true;
}

bool parse_noise_limit(std::string_view text, RunLimits& limits, std::string& error) {
    std::uint64_t counts = 0;
    if (text.size() > 9 || !parse_number(text, NumberBase::kDecimal, 999999999, counts)) {
        error = "--expect-noise: " + quoted(text) + " is not a number of counts (0 or more)";
        return false;
    }
    limits.noise = static_cast<std::uint32_t>(counts);
    return true;
}

bool check_run_options(const RunOptions& options, std::string& error) {
    if (options.samples && options.duration_s) {
        error = "give only one of --samples and --duration";
        return false;
    }
    if (options.wanted()) {
        return true;
    }
    const char* lonely = nullptr;
    if (options.limits.humidity) {
        lonely = "--expect-humidity";
    } else if (options.limits.voltage) {
        lonely = "--expect-voltage";
    } else if (options.limits.noise) {
        lonely = "--expect-noise";
    } else if (!options.junit_path.empty()) {
        lonely = "--junit";
    } else if (!options.serial.empty()) {
        lonely = "--serial";
    } else if (options.wait_s) {
        lonely = "--wait";
    }
    if (lonely != nullptr) {
        error = std::string(lonely) + " belongs to an unattended run: give --samples or --duration";
        return false;
    }
    return true;
}

}  // namespace adda
