// SPDX-License-Identifier: GPL-2.0-or-later
// An unattended run kept in the results store: its row written when the run starts (verdict
// "running") and completed, with all its figures, when it ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "formats/command_line.h"
#include "services/reading_log.h"
#include "store/run_store.h"
#include "unattended/run_result.h"

namespace adda {

// The run as the store keeps its row: who ran it where, the unit, the card and the limit set.
// Its verdict, readings and figures are the end's: RunKeeping::finish() adds them.
StoredRun stored_run(const RunResult& result);

class RunKeeping {
  public:
    explicit RunKeeping(std::unique_ptr<RunStore> store) : store_(std::move(store)) {}

    // The record the run is given instead of inner (null: none), which keeps each reading for
    // the store too (--store-readings), then hands it on to inner.
    ReadingLog* keep_readings(ReadingLog* inner);

    // The run's row, as started; false with a one-line error when the store could not keep it.
    bool start(const RunResult& result, std::string& error);
    // The run's end, once: nothing when it was never started. False with error.
    bool finish(const RunResult& result, std::string& error);
    bool started() const { return !uuid_.empty(); }
    // The batch the run is one card of, kept with its row; empty: a run alone.
    void set_batch(std::string id) { batch_id_ = std::move(id); }
    // The key the run is started with, made by the caller (whose reports are named after it);
    // empty: a fresh one at the start.
    void set_uuid(std::string uuid) { given_uuid_ = std::move(uuid); }
    // Told of the row once it is started (its key and attempt), for the batch to end it should
    // the card's process not get to.
    void on_started(std::function<void(const StoredRun&)> told) { on_started_ = std::move(told); }
    // Takes up a row another process started (uuid, its attempt), so that finish() ends it.
    void resume(std::string uuid, int attempt) {
        uuid_ = std::move(uuid);
        attempt_ = attempt;
    }
    // What the store has to say of the run it kept (it waits to be forwarded), or "".
    std::string notice() const { return store_->notice(); }
    // Once the verdict is out: the run kept in an outbox is forwarded (see notice()).
    void after_verdict() { store_->after_verdict(); }
    bool notice_fails() const { return store_->notice_fails(); }

  private:
    class Readings final : public ReadingLog {
      public:
        void record(std::int16_t sample, double voltage, std::int16_t humidity) override;
        void register_read() override;
        ReadingLog* inner = nullptr;
        std::string data;
    };
    std::unique_ptr<Readings> readings_;
    std::unique_ptr<RunStore> store_;
    std::string uuid_;
    int attempt_ = 0;
    std::string batch_id_;
    std::string given_uuid_;
    std::function<void(const StoredRun&)> on_started_;
};

}  // namespace adda
