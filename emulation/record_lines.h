// SPDX-License-Identifier: GPL-2.0-or-later
// The lines of the record of readings (time,sample,voltage,humidity) as text: written by the
// record, read back from it, and the times that the reports give in the same form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace adda {

// "2026-12-22T21:05:03.123Z", UTC with milliseconds, as the record gives a reading's time;
// "2026-12-22T21:05:03" without them.
std::string utc_text(std::int64_t unix_ms, bool milliseconds);

// "2026-12-22T21:05:03.123Z,2048,4.00000,205": UTC with milliseconds, the sample in decimal,
// the voltage and the humidity as the value line shows them. No line end.
std::string csv_reading_line(std::int64_t unix_ms, std::int16_t sample, double voltage,
                             std::int16_t humidity);

inline constexpr const char* kCsvHeader = "time,sample,voltage,humidity\n";

// The longest line a record may hold, without its line end: what the program writes is a
// fraction of it, and a longer line is no line of a record.
inline constexpr std::size_t kMaxRecordLine = 256;

// One line of a record as csv_reading_line writes it (without its line end), read back: the
// time of the register read, the 12-bit sample, and the humidity; the voltage must be the one
// the value line shows for the sample. False for anything else; why, when not null, then says
// what is wrong with a line whose only fault is an impossible time (February 31, second 60).
struct RecordedReading {
    std::int64_t unix_ms = 0;
    std::int16_t sample = 0;
    std::int16_t humidity = 0;
};
bool parse_csv_reading_line(std::string_view line, RecordedReading& reading,
                            std::string* why = nullptr);

}  // namespace adda
