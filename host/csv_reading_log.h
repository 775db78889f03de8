// SPDX-License-Identifier: GPL-2.0-or-later
// The record of readings as a CSV file: time,sample,voltage,humidity,slot,serial,simulated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "formats/record_lines.h"
#include "services/reading_log.h"

namespace adda {

// Milliseconds since the epoch, UTC: the time written in the record.
using WallClock = std::function<std::int64_t()>;
std::int64_t unix_now_ms();

// Appends one line per reading. The file is never truncated or replaced, and never holds a
// torn line:
//  - each line, the header too, goes in with one write on an O_APPEND descriptor, under an
//    exclusive flock, so that records run at the same time never tear or interleave lines and
//    only one of them writes the header into an empty file;
//  - a write that fails part way is cut back to the size the file had before that line;
//  - a file that something else left without a final newline gets one before the next line.
// A reading's time is the time of its register read, and each line names its source (the
// card's slot, the serial, whether the card is simulated), so that records of two cards in one
// file stay apart. A file begun by a record of four columns (kCsvHeaderWithoutSource) keeps
// them: every line of a file is of its header's form. A write that fails ends the run (a
// RunFailure, services/run_failure.h) with one line naming the file.
class CsvReadingLog : public ReadingLog {
  public:
    // Opens (creating 0644) for appending, safely as open_output_file does, and writes the
    // header into an empty file. Null, with one line in error, when it cannot.
    static std::unique_ptr<CsvReadingLog> open(const std::string& path, std::string& error,
                                               WallClock now = unix_now_ms);
    // The record on a descriptor that is already open (standard output for "--log -"), kept
    // on a duplicate of it; name is what messages call it. The header goes first unless the
    // descriptor is a regular file that already holds lines.
    static std::unique_ptr<CsvReadingLog> on_descriptor(int fd, const std::string& name,
                                                        std::string& error,
                                                        WallClock now = unix_now_ms);
    ~CsvReadingLog() override;
    CsvReadingLog(const CsvReadingLog&) = delete;
    CsvReadingLog& operator=(const CsvReadingLog&) = delete;

    // Where the readings come from: slot names the card that discovery last read (asked at
    // each reading), serial the unit (empty when not given). Until it is named, a line names
    // no slot or serial and a card that is not simulated.
    void name_source(std::function<std::string()> slot, std::string serial, bool simulated);

    void register_read() override;
    void record(std::int16_t sample, double voltage, std::int16_t humidity) override;

  private:
    CsvReadingLog(std::string name, int fd, bool regular, WallClock now);
    static std::unique_ptr<CsvReadingLog> start(std::unique_ptr<CsvReadingLog> log,
                                                std::string& error);
    enum class Add { Always, OnlyIfEmpty };
    // 0, or the errno value of a write that failed (the file then cut back).
    int append(std::string_view line, Add add);
    // The file's size, asked under its lock (0 or an errno value).
    int size_now(std::int64_t& size) const;
    bool ends_in_newline(std::int64_t size) const;

    std::string name_;
    int fd_;
    bool regular_;
    // Whether fd_ writes at the file's end whatever its offset (O_APPEND): the size is then
    // where a seek to the end lands, a cheaper call than fstat.
    bool appends_ = false;
    int read_fd_ = -1;  // the same file, to look at its last byte; -1: not readable
    WallClock now_;
    std::optional<std::int64_t> read_at_;
    // The file's size after this record's last line went in whole, which then ends in its
    // newline; -1 when that is not known (before a line, after a write that failed).
    std::int64_t left_size_ = -1;
    RecordForm form_ = RecordForm::WithSource;
    std::function<std::string()> slot_;
    RecordSource source_;
    std::string line_;  // the reading's line, its room kept from one reading to the next
};

}  // namespace adda
