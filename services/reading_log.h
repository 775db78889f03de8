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
    // The card's register was just read. A reading's time is the time of that read, some
    // 200 ms before the reading is recorded; a record that keeps times takes it here.
    virtual void register_read() {}
};

}  // namespace adda

// Records one reading, if the PC keeps a record.
void logreading(std::int16_t sample, double voltage, std::int16_t humidity);
