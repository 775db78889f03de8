// SPDX-License-Identifier: GPL-2.0-or-later
// What a card's process of a batch tells the batch as it goes, a line at a time on a pipe of
// its own: its row in the store once started ("row UUID ATTEMPT IO_BASE IRQ"), then each
// reading ("reading SAMPLE VOLTAGE HUMIDITY", the voltage in hexadecimal floating point, read
// back exactly), and when it waits for something that is not the card, the store or standard
// output ("wait", then "waited"). The batch can then end the card's row and say what it read
// when the card's process is stopped before it could (a register access that never returns),
// and hold the card's deadline while it waits for the store or for a reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// The card's side of a wait that is not the card's: told on fd as it begins, and as it ends when
// this goes (fd -1: nothing is told).
class CardWait {
  public:
    explicit CardWait(int fd);
    ~CardWait();
    CardWait(const CardWait&) = delete;
    CardWait& operator=(const CardWait&) = delete;

  private:
    int fd_;
};

// The store of the card's run, each call to it told on fd as a wait (a server that takes its
// time, a SQLite file another writer holds).
class WaitToldStore final : public RunStore {
  public:
    WaitToldStore(int fd, std::unique_ptr<RunStore> inner) : fd_(fd), inner_(std::move(inner)) {}
    bool start_run(StoredRun& run, std::string& error) override;
    bool finish_run(const StoredRun& run, std::string& error) override;
    bool history(const std::string& serial, const std::string& part, std::vector<StoredRun>& runs,
                 std::string& error) override;
    bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                     std::string& error) override;
    std::string notice() const override { return inner_->notice(); }
    bool notice_fails() const override { return inner_->notice_fails(); }
    bool forward(std::string& report, std::string& error) override;
    bool waiting(std::string& report, std::string& error) override;

  protected:
    // Never asked: forward and waiting are the inner store's own.
    std::string shown_target() const override { return ""; }

  private:
    int fd_;
    std::unique_ptr<RunStore> inner_;
};

// The readings handed to inner, which writes them to out (--stream): a write that would wait
// for the reader is told on fd as a wait.
class WaitToldOutput final : public ReadingLog {
  public:
    WaitToldOutput(int fd, int out, ReadingLog* inner) : fd_(fd), out_(out), inner_(inner) {}
    void record(std::int16_t sample, double voltage, std::int16_t humidity) override;
    void register_read() override { inner_->register_read(); }

  private:
    int fd_;
    int out_;
    ReadingLog* inner_;
};

// The batch's side: what a card's process told of itself so far.
class CardTold {
  public:
    explicit CardTold(const RunLimits& limits) : tally_(std::make_unique<RunTally>(limits)) {}

    // Takes the bytes read from the pipe at now_ms (the monotonic clock); each whole line is
    // taken in, a part line kept for the bytes that follow.
    void take(const std::string& bytes, std::uint64_t now_ms = 0);

    const std::string& row_uuid() const { return row_uuid_; }
    int row_attempt() const { return row_attempt_; }
    // The card's I/O base and interrupt line, as its row was started with.
    const RunCard& row_card() const { return row_card_; }
    // The readings told so far, and the last of them (all zero before the first).
    const RunTally& tally() const { return *tally_; }
    const RunReading& last_reading() const { return last_; }
    // How long the card has waited, up to now_ms, for what is not the card's (the store,
    // standard output): time its deadline does not count.
    std::uint64_t waited_ms(std::uint64_t now_ms) const {
        return waited_ms_ + (waiting_ && now_ms > wait_from_ms_ ? now_ms - wait_from_ms_ : 0);
    }

  private:
    void take_line(const std::string& text, std::uint64_t now_ms);

    std::string pending_;
    std::string row_uuid_;
    int row_attempt_ = 0;
    RunCard row_card_;
    RunReading last_;
    bool waiting_ = false;
    std::uint64_t wait_from_ms_ = 0;
    std::uint64_t waited_ms_ = 0;
    // Held apart, so that the batch's card moves without a throw.
    std::unique_ptr<RunTally> tally_;
};

}  // namespace adda
