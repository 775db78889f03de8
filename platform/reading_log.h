// A record of the loopback test's readings, kept beside the screen.
#pragma once

#include <cstdint>

class ReadingLog {
  public:
    virtual ~ReadingLog() = default;
    // One reading as the value line shows it: the 12-bit sample, the voltage and the humidity.
    virtual void record(std::int16_t sample, double voltage, std::int16_t humidity) = 0;
};

// Installs where readings go; nullptr (the default) keeps no record.
void install_reading_log(ReadingLog* log);

// Records one reading, if a record is kept.
void logreading(std::int16_t sample, double voltage, std::int16_t humidity);
