// SPDX-License-Identifier: GPL-2.0-or-later
#include "measurements/limits.h"

namespace adda {

std::string range_text(const RangeLimit& range) {
    return range.lo_text + ":" + range.hi_text;
}

std::string range_words(const RangeLimit& range, const char* unit) {
    if (range.lo && range.hi) {
        return range.lo_text + " to " + range.hi_text + " " + unit;
    }
    return (range.lo ? "at least " + range.lo_text : "at most " + range.hi_text) + " " + unit;
}

bool RunLimits::any() const {
    return humidity || voltage || noise || warn_humidity || warn_voltage || warn_noise;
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

}  // namespace adda
