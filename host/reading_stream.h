// SPDX-License-Identifier: GPL-2.0-or-later
// --stream: each reading as one JSON object on a line of its own (JSON Lines), written whole
// and at once as it is taken, so that a reader follows the run as it goes; the lines of
// several cards on one output interleave, each line whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/csv_reading_log.h"
#include "services/reading_log.h"

namespace adda {

class ReadingStream final : public ReadingLog {
  public:
    // Lines go to fd; slot names the card discovery last read (asked at each reading), serial
    // the unit (empty: null); the voltage is written as the value line, the summary and the
    // reports write it (voltage_text). Each reading is handed on to inner too (null: none).
    ReadingStream(int fd, std::function<std::string()> slot, std::string serial, ReadingLog* inner,
                  WallClock now = unix_now_ms)
        : fd_(fd),
          slot_(std::move(slot)),
          serial_(std::move(serial)),
          inner_(inner),
          now_(std::move(now)) {}

    void register_read() override;
    void record(std::int16_t sample, double voltage, std::int16_t humidity) override;

    // The line of one reading: {"slot", "serial", "reading" (from 1), "time" (UTC, to the
    // millisecond), "sample", "voltage" (voltage, as written), "humidity"}, and its line end.
    static std::string line(const std::string& slot, const std::string& serial,
                            std::uint64_t reading, std::int64_t unix_ms, std::int16_t sample,
                            const std::string& voltage, std::int16_t humidity);

    // The line that says a card of a batch is done, after its last reading: {"end" (the time,
    // as a reading's), "slot", "verdict", "exit" (its exit status)}; with batch, the batch's
    // own once every card is done: "slot" null, then "batch" (its id) after "exit".
    static std::string end_line(std::int64_t unix_ms, const std::string& slot,
                                const std::string& verdict, int exit,
                                const std::string& batch = "");

  private:
    int fd_;
    std::function<std::string()> slot_;
    std::string serial_;
    ReadingLog* inner_;
    WallClock now_;
    std::int64_t read_at_ = 0;
    bool read_seen_ = false;
    std::uint64_t readings_ = 0;
};

}  // namespace adda
