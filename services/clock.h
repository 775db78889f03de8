// SPDX-License-Identifier: GPL-2.0-or-later
// The PC's time: the clock, and delay().
#pragma once

#include <cstdint>

namespace adda {

// What time it is. A backend that waits (the console) waits on the clock it was given, so
// there is one time in a program: the one its main chose.
class Clock {
  public:
    virtual ~Clock() = default;
    // Microseconds on a clock that never goes back.
    virtual std::uint64_t now_us() = 0;
};

}  // namespace adda

// Waits ms milliseconds: the console's wait, on the console's clock. The console sends its
// output first, and keys pressed meanwhile wait in it.
void delay(unsigned ms);
