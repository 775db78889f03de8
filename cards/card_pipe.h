// SPDX-License-Identifier: GPL-2.0-or-later
// What a card's process of a batch tells the batch as it goes, a line at a time on a pipe of
// its own: its row in the store once started ("row UUID ATTEMPT IO_BASE IRQ"), then each
// reading ("reading SAMPLE VOLTAGE HUMIDITY", the voltage in hexadecimal floating point, read
// back exactly). The batch can then end the card's row and say what it read when the card's
// process is stopped before it could (a register access that never returns).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/reading_log.h"
#include "store/run_store.h"
#include "unattended/run_result.h"

namespace adda {

// The card's side: each reading told, and handed on to inner too (null: none).
class BatchCardReport final : public ReadingLog {
  public:
    BatchCardReport(int fd, ReadingLog* inner) : fd_(fd), inner_(inner) {}
    void record(std::int16_t sample, double voltage, std::int16_t humidity) override;
    void register_read() override;
    // The row the card's run was started as: its key, attempt and card.
    static void row_started(int fd, const StoredRun& run);

  private:
    int fd_;
    ReadingLog* inner_;
};

// The batch's side: what a card's process told of itself so far.
class CardTold {
  public:
    explicit CardTold(const RunLimits& limits) : tally_(std::make_unique<RunTally>(limits)) {}

    // Takes the bytes read from the pipe; each whole line is taken in, a part line kept for
    // the bytes that follow.
    void take(const std::string& bytes);

    const std::string& row_uuid() const { return row_uuid_; }
    int row_attempt() const { return row_attempt_; }
    // The card's I/O base and interrupt line, as its row was started with.
    const RunCard& row_card() const { return row_card_; }
    // The readings told so far.
    const RunTally& tally() const { return *tally_; }

  private:
    void take_line(const std::string& text);

    std::string pending_;
    std::string row_uuid_;
    int row_attempt_ = 0;
    RunCard row_card_;
    // Held apart, so that the batch's card moves without a throw.
    std::unique_ptr<RunTally> tally_;
};

}  // namespace adda
