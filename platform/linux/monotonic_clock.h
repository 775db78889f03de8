// Delays on the monotonic clock.
#pragma once

#include "platform/clock.h"

// Nanoseconds on CLOCK_MONOTONIC.
std::int64_t monotonic_ns();

class MonotonicClock : public Clock {
  public:
    MonotonicClock();
    // Sleeps until the deadline, resuming after signals; never spins.
    void sleep_ms(unsigned ms) override;
    std::uint64_t now_us() override;
};
