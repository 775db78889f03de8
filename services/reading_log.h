// SPDX-License-Identifier: GPL-2.0-or-later
// A record of the loopback test's readings, kept beside the screen.
#pragma once

#include <cstdint>

namespace adda {

class ReadingLog {
  public:
    virtual ~ReadingLog() = default;
    // One reading as the value line shows it: the 12-bit sample, the voltage and the humidity.
    virtual void record(std::int16_t sample, double voltage, std::int16_t humidity) = 0;
};

}  // namespace adda

// Records one reading, if the PC keeps a record.
void logreading(std::int16_t sample, double voltage, std::int16_t humidity);
