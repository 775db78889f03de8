// SPDX-License-Identifier: GPL-2.0-or-later
#include "formats/record_lines.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "services/fixed_decimals.h"

namespace adda {

namespace {

// The whole seconds of a time, rounded down: a time before 1970 is in the second before the
// one its division by 1000 would give, its milliseconds still 0 to 999.
time_t whole_seconds(std::int64_t unix_ms) {
    return static_cast<time_t>(unix_ms / 1000 - (unix_ms % 1000 < 0 ? 1 : 0));
}

}  // namespace

std::string utc_text(std::int64_t unix_ms, bool milliseconds) {
    const time_t seconds = whole_seconds(unix_ms);
    struct tm when {};
    gmtime_r(&seconds, &when);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    std::string out(text);
    if (milliseconds) {
        const auto ms = static_cast<int>(unix_ms % 1000);
        std::snprintf(text, sizeof text, ".%03dZ", ms < 0 ? ms + 1000 : ms);
        out += text;
    }
    return out;
}

std::string utc_day(std::int64_t unix_ms) {
    const time_t seconds = whole_seconds(unix_ms);
    struct tm when {};
    gmtime_r(&seconds, &when);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", when.tm_year + 1900, when.tm_mon + 1,
                  when.tm_mday);
    return text;
}

std::string voltage_text(double voltage) {
    char text[48];
    std::snprintf(text, sizeof text, "%.5f", voltage);
    return text;
}

namespace {

// value's decimal digits, width of them with leading zeros, written at out.
void put_digits(char* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

template <typename Number, typename... Format>
void append_number(std::string& out, Number value, Format... format) {
    char text[48];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value, format...);
    out.append(text, end.ptr);
}

// The Gregorian date of a day counted from 1970-01-01 (days >= 0), by the days of 400-year
// eras, without gmtime's lock and time-zone state: the record dates every reading.
void civil_date(std::int64_t days, int& year, int& month, int& day) {
    const std::int64_t z = days + 719468;  // from 0000-03-01
    const std::int64_t era = z / 146097;
    const auto of_era = static_cast<int>(z - era * 146097);
    const int year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const int of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int march_month = (5 * of_year + 2) / 153;  // 0: March
    day = of_year - (153 * march_month + 2) / 5 + 1;
    month = march_month < 10 ? march_month + 3 : march_month - 9;
    year = static_cast<int>(era * 400) + year_of_era + (month <= 2 ? 1 : 0);
}

}  // namespace

// The line is made once a reading, so its numbers are written straight into it: utc_text's
// and voltage_text's text, without a printf's parsing of its format for each field.
void append_csv_reading_line(std::string& line, std::int64_t unix_ms, std::int16_t sample,
                             double voltage, std::int16_t humidity) {
    constexpr std::int64_t kMsPerDay = 86400000;
    constexpr std::int64_t kYear10000 = 253402300800000;  // 10000-01-01T00:00:00Z
    if (unix_ms >= 0 && unix_ms < kYear10000) {
        // 2026-12-22T21:05:03.123Z
        int year = 0;
        int month = 0;
        int day = 0;
        civil_date(unix_ms / kMsPerDay, year, month, day);
        const auto of_day = static_cast<int>(unix_ms % kMsPerDay);
        char text[] = "0000-00-00T00:00:00.000Z";
        put_digits(text, year, 4);
        put_digits(text + 5, month, 2);
        put_digits(text + 8, day, 2);
        put_digits(text + 11, of_day / 3600000, 2);
        put_digits(text + 14, of_day / 60000 % 60, 2);
        put_digits(text + 17, of_day / 1000 % 60, 2);
        put_digits(text + 20, of_day % 1000, 3);
        line.append(text, sizeof text - 1);
    } else {
        line += utc_text(unix_ms, true);
    }
    line += ',';
    append_number(line, sample);
    line += ',';
    // The exact binary value rounded to 5 places, a tie to even, as "%.5f" gives it.
    char digits[32];
    std::size_t length = 0;
    bool negative = false;
    if (fixed_decimals(voltage, 5, digits, length, negative)) {
        if (negative) {
            line += '-';
        }
        line.append(digits, length);
    } else {
        append_number(line, voltage, std::chars_format::fixed, 5);
    }
    line += ',';
    append_number(line, humidity);
}

std::string csv_reading_line(std::int64_t unix_ms, std::int16_t sample, double voltage,
                             std::int16_t humidity) {
    std::string line;
    line.reserve(64);
    append_csv_reading_line(line, unix_ms, sample, voltage, humidity);
    return line;
}

void append_csv_source_columns(std::string& line, const RecordSource& source) {
    line += ',';
    line += source.slot;
    line += ',';
    if (source.serial.find_first_of(",\"") == std::string::npos) {
        line += source.serial;
    } else {
        line += '"';
        for (const char c : source.serial) {
            line += c;
            if (c == '"') {
                line += '"';
            }
        }
        line += '"';
    }
    line += source.simulated ? ",true" : ",false";
}

std::string csv_source_columns(const RecordSource& source) {
    std::string columns;
    append_csv_source_columns(columns, source);
    return columns;
}

namespace {

// The fields of text split at its commas, as CSV reads them: a field in double quotes may hold
// commas, and a double quote as two. False for a quote anywhere else. quoted: which were.
bool csv_fields(std::string_view text, std::vector<std::string>& fields,
                std::vector<bool>& quoted) {
    std::size_t at = 0;
    for (;;) {
        std::string field;
        const bool in_quotes = at < text.size() && text[at] == '"';
        if (in_quotes) {
            for (++at;; ++at) {
                if (at >= text.size()) {
                    return false;
                }
                if (text[at] == '"') {
                    if (at + 1 < text.size() && text[at + 1] == '"') {
                        field += '"';
                        ++at;
                        continue;
                    }
                    ++at;
                    break;
                }
                field += text[at];
            }
            if (at < text.size() && text[at] != ',') {
                return false;
            }
        } else {
            const std::size_t end = std::min(text.find(',', at), text.size());
            field = std::string(text.substr(at, end - at));
            if (field.find('"') != std::string::npos) {
                return false;
            }
            at = end;
        }
        fields.push_back(std::move(field));
        quoted.push_back(in_quotes);
        if (at >= text.size()) {
            return true;
        }
        ++at;  // the comma
    }
}

// A slot as the record names it: hexadecimal digits, colons and points ("0000:01:04.0"), or
// the word the program gives when it does not know; empty for none named.
bool slot_text(const std::string& text) {
    if (text.size() > 32) {
        return false;
    }
    return text == "unknown" ||
           text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
}

// A serial as --serial takes it: at most 64 printable ASCII characters (none: not given).
bool serial_text(const std::string& text) {
    return text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A whole number of exactly width digits at text's start.
bool digits(std::string_view text, std::size_t at, std::size_t width, int& value) {
    if (at + width > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// A decimal integer with an optional minus and at most five digits, the whole of text.
bool small_integer(std::string_view text, int& value) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view number = negative ? text.substr(1) : text;
    if (number.empty() || number.size() > 5 || !digits(number, 0, number.size(), value)) {
        return false;
    }
    value = negative ? -value : value;
    return true;
}

// The days of a month of the Gregorian calendar.
int days_in(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool parse_csv_reading_line(std::string_view line, RecordedReading& reading, RecordForm form,
                            std::string* why) {
    // 2026-12-22T21:05:03.123Z: 24 characters, then the three values.
    constexpr std::size_t kTimeWidth = 24;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int ms = 0;
    if (line.size() <= kTimeWidth || line.substr(4, 1) != "-" || line.substr(7, 1) != "-" ||
        line.substr(10, 1) != "T" || line.substr(13, 1) != ":" || line.substr(16, 1) != ":" ||
        line.substr(19, 1) != "." || line.substr(23, 2) != "Z," || !digits(line, 0, 4, year) ||
        !digits(line, 5, 2, month) || !digits(line, 8, 2, day) || !digits(line, 11, 2, hour) ||
        !digits(line, 14, 2, minute) || !digits(line, 17, 2, second) || !digits(line, 20, 3, ms)) {
        return false;
    }
    // A time the record's clock never shows (February 31, second 60: UTC as gmtime gives it
    // has no leap second) is refused, not moved to another day.
    if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        if (why != nullptr) {
            *why = "its time '" + std::string(line.substr(0, kTimeWidth)) + "' is no date and time";
        }
        return false;
    }
    struct tm when {};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    const time_t seconds = timegm(&when);
    std::vector<std::string> fields;
    std::vector<bool> quoted;
    const std::size_t columns = form == RecordForm::WithSource ? 6 : 3;
    if (!csv_fields(line.substr(kTimeWidth + 1), fields, quoted) || fields.size() != columns ||
        quoted[0] || quoted[1] || quoted[2]) {
        return false;
    }
    int sample = 0;
    int humidity = 0;
    if (!small_integer(fields[0], sample) || sample < 0 || sample > 4095 ||
        !small_integer(fields[2], humidity) || humidity < -32768 || humidity > 32767) {
        return false;
    }
    // The voltage is the sample's (x / 512), as the value line shows it.
    if (fields[1] != voltage_text(static_cast<double>(sample) / 512.0)) {
        return false;
    }
    RecordSource source;
    if (form == RecordForm::WithSource) {
        if (quoted[3] || quoted[5] || !slot_text(fields[3]) || !serial_text(fields[4]) ||
            (fields[5] != "true" && fields[5] != "false")) {
            return false;
        }
        source = RecordSource{fields[3], fields[4], fields[5] == "true"};
    }
    reading.unix_ms = static_cast<std::int64_t>(seconds) * 1000 + ms;
    reading.sample = static_cast<std::int16_t>(sample);
    reading.humidity = static_cast<std::int16_t>(humidity);
    reading.source = std::move(source);
    return true;
}

}  // namespace adda
