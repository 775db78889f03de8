// SPDX-License-Identifier: GPL-2.0-or-later
// The lines of the record of readings as text (time,sample,voltage,humidity, then the source's
// slot,serial,simulated): written by the record, read back from it, and the times that the
// reports give in the same form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace adda {

// "2026-12-22T21:05:03.123Z", UTC with milliseconds, as the record gives a reading's time;
// "2026-12-22T21:05:03" without them.
std::string utc_text(std::int64_t unix_ms, bool milliseconds);

// "2026-12-22": the UTC day of the time, as utc_text begins it.
std::string utc_day(std::int64_t unix_ms);

// The voltage as the value line shows it: five decimals, a tie rounded to even ("2.64062" for
// 2.640625), with a point. The record, the stream, the summary, the limit check and the reports
// all write it this way.
std::string voltage_text(double voltage);

// "2026-12-22T21:05:03.123Z,2048,4.00000,205": UTC with milliseconds, the sample in decimal,
// the voltage (voltage_text) and the humidity as the value line shows them. No line end.
std::string csv_reading_line(std::int64_t unix_ms, std::int16_t sample, double voltage,
                             std::int16_t humidity);
// The same, appended to line: a record that keeps its line's room makes each without a new one.
void append_csv_reading_line(std::string& line, std::int64_t unix_ms, std::int16_t sample,
                             double voltage, std::int16_t humidity);

// Where a record's readings came from, on each line so that two cards recording into one file
// stay apart: the card's slot ("0000:01:04.0"), the unit's serial (empty when not given) and
// whether the card was the simulator's.
struct RecordSource {
    std::string slot;
    std::string serial;
    bool simulated = false;
    bool operator==(const RecordSource&) const = default;
};

// ",0000:01:04.0,SN 1,false": the source's columns after a reading's four. A serial with a
// comma or a double quote is quoted as CSV quotes it ("A,""1""").
std::string csv_source_columns(const RecordSource& source);
void append_csv_source_columns(std::string& line, const RecordSource& source);

// The record's header: the four columns of a reading, then the source's.
inline constexpr const char* kCsvHeader = "time,sample,voltage,humidity,slot,serial,simulated\n";
// The header of a record begun before its lines named their source: such a file keeps its four
// columns, and is still read.
inline constexpr const char* kCsvHeaderWithoutSource = "time,sample,voltage,humidity\n";
enum class RecordForm {
    WithoutSource,  // time,sample,voltage,humidity
    WithSource,     // and slot,serial,simulated
};

// The longest line a record may hold, without its line end: what the program writes is under
// 200 bytes (a serial of 64 double quotes, quoted, is 130), and a longer line is no line of a
// record.
inline constexpr std::size_t kMaxRecordLine = 256;

// One line of a record of that form as csv_reading_line (and csv_source_columns) write it,
// without its line end, read back: the time of the register read, the 12-bit sample, the
// humidity and the source; the voltage must be the one the value line shows for the sample.
// False for anything else; why, when not null, then says what is wrong with a line whose only
// fault is an impossible time (February 31, second 60).
struct RecordedReading {
    std::int64_t unix_ms = 0;
    std::int16_t sample = 0;
    std::int16_t humidity = 0;
    RecordSource source;  // empty in a record without the source's columns
};
bool parse_csv_reading_line(std::string_view line, RecordedReading& reading,
                            RecordForm form = RecordForm::WithoutSource,
                            std::string* why = nullptr);

}  // namespace adda
