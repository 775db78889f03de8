// SPDX-License-Identifier: GPL-2.0-or-later
// Millisecond delays and the clock behind them.
#pragma once

#include <cstdint>

namespace adda {

class Clock {
  public:
    virtual ~Clock() = default;
    // Returns once ms milliseconds have passed.
    virtual void sleep_ms(unsigned ms) = 0;
    // Microseconds on a clock that never goes back.
    virtual std::uint64_t now_us() = 0;
};

}  // namespace adda

// Waits ms milliseconds on the PC's clock; the console sends its output first, and keys
// pressed meanwhile wait in it.
void delay(unsigned ms);
