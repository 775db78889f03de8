// SPDX-License-Identifier: GPL-2.0-or-later
// The record of readings as a CSV file: time,sample,voltage,humidity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/reading_log.h"

namespace adda {

// "2026-12-22T21:05:03.123Z,2048,4.00000,205": UTC with milliseconds, the sample in decimal,
// the voltage and the humidity as the value line shows them. No line end.
std::string csv_reading_line(std::int64_t unix_ms, std::int16_t sample, double voltage,
                             std::int16_t humidity);

inline constexpr const char* kCsvHeader = "time,sample,voltage,humidity\n";

// Appends one line per reading, each written with one write(2) as it is recorded. The file is
// never truncated or replaced; the header goes in when it is empty. A write that fails ends
// the program with one line naming the file, the terminal given back first.
class CsvReadingLog : public ReadingLog {
  public:
    // Opens (creating 0644) for appending. Null, with the reason in error, when it cannot.
    static std::unique_ptr<CsvReadingLog> open(const std::string& path, std::string& error);
    // The record on a descriptor that is already open (standard output for "--log -"), kept
    // on a duplicate of it; name is what messages call it. The header goes first unless the
    // descriptor is a file that already holds lines.
    static std::unique_ptr<CsvReadingLog> on_descriptor(int fd, const std::string& name,
                                                        std::string& error);
    ~CsvReadingLog() override;
    CsvReadingLog(const CsvReadingLog&) = delete;
    CsvReadingLog& operator=(const CsvReadingLog&) = delete;

    void record(std::int16_t sample, double voltage, std::int16_t humidity) override;

  private:
    CsvReadingLog(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    bool append(const std::string& text, int& err);

    std::string path_;
    int fd_;
};

}  // namespace adda
