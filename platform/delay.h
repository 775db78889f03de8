// Millisecond delays and the clock behind them.
#pragma once

#include <cstdint>

class Clock {
  public:
    virtual ~Clock() = default;
    // Returns once ms milliseconds have passed.
    virtual void sleep_ms(unsigned ms) = 0;
    // Microseconds on a clock that never goes back.
    virtual std::uint64_t now_us() = 0;
};

void install_clock(Clock* clock);
Clock& installed_clock();

// Waits ms milliseconds; the console's output is sent first, and keys pressed meanwhile wait.
void delay(unsigned ms);
