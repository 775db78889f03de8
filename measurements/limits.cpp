// SPDX-License-Identifier: GPL-2.0-or-later
#include "measurements/limits.h"

#include "measurements/measurements.h"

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
    // The sensor's row is not among these: its limit is a constant, so looking at it would make
    // the answer true whatever was given.
    for (const CheckRow& check : user_checks()) {
        const CheckLimits given = check_limits(check, *this);
        if (given.limit || given.band) {
            return true;
        }
    }
    return false;
}

bool band_inside(const RangeLimit& band, const RangeLimit& limit) {
    // A bound left out of the band leaves that side without a band: the limit's own bound.
    const std::optional<double> lo = band.lo ? band.lo : limit.lo;
    const std::optional<double> hi = band.hi ? band.hi : limit.hi;
    // With a limit of 30 to 60, a band "35:" becomes 35 to 60 and is inside; "70:" becomes 70 to
    // 60 and is refused as an empty range.
    return (!limit.lo || (lo && *lo >= *limit.lo)) && (!limit.hi || (hi && *hi <= *limit.hi)) &&
           (!lo || !hi || *lo <= *hi);
}

Placing place(double value, const std::optional<RangeLimit>& limit,
              const std::optional<RangeLimit>& warn) {
    // The limit is tested before the band, so a value outside both is a miss, not marginal. With
    // limit 30:60 and band 35:55, 29 is Below, 30 is MarginalBelow and 35 is Inside.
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
