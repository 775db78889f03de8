// SPDX-License-Identifier: GPL-2.0-or-later
// Delays on the monotonic clock.
#pragma once

#include "services/clock.h"

namespace adda {

// Nanoseconds on CLOCK_MONOTONIC.
std::int64_t monotonic_ns();

class MonotonicClock : public Clock {
  public:
    MonotonicClock();
    // Sleeps until the deadline, resuming after signals; never spins.
    void sleep_ms(unsigned ms) override;
    std::uint64_t now_us() override;
};

}  // namespace adda
