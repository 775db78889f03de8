// SPDX-License-Identifier: GPL-2.0-or-later
#include "keeping/run_keeping.h"

#include <optional>
#include <utility>
#include <vector>

namespace adda {

namespace {

// The switch has no default, so a compiler can warn when a new statistic is not handled; peak to
// peak leaves it for the return below, which gives every path a value.
double statistic_of(const RunningStatistics& s, Statistic statistic) {
    switch (statistic) {
        case Statistic::Min: return s.min();
        case Statistic::Max: return s.max();
        case Statistic::Mean: return s.mean();
        case Statistic::Stddev: return s.stddev();
        case Statistic::PeakToPeak: break;
    }
    return s.peak_to_peak();
}

// The figures of a run the store keeps (kFigures), each with the limit and band of the check
// it is kept with. The lowest and the highest of a quantity judged as the value line shows it
// are kept as shown, as they were judged; its mean is kept exact.
std::vector<StoredFigure> run_figures(const RunResult& result) {
    const bool whole = result.complete() && result.card_found;
    std::vector<StoredFigure> figures;
    for (const FigureRow& row : kFigures) {
        const RunningStatistics& s = result.tally.of(row.quantity);
        const QuantityRow& q = quantity_row(row.quantity);
        const CheckRow* check = row.check != nullptr ? check_row(row.check) : nullptr;
        // A figure kept with no check gets empty limits, and so four empty bounds.
        const CheckLimits limits =
            check != nullptr ? check_limits(*check, result.tally.limits()) : CheckLimits{};
        std::optional<double> value;
        // With no readings the value stays empty, but the figure is still kept, so the list has an
        // entry for each row of kFigures.
        if (s.count() > 0) {
            value = statistic_of(s, row.statistic);
            // Only the two extremes are rounded; a spread or a mean is stored as calculated.
            if (q.as_shown &&
                (row.statistic == Statistic::Min || row.statistic == Statistic::Max)) {
                value = shown_voltage(*value);
            }
        }
        // Either end of a range may itself be absent, so a limit with only an upper end gives an
        // empty low and a filled high.
        const auto bound = [](const std::optional<RangeLimit>& range, bool high) {
            return range ? (high ? range->hi : range->lo) : std::nullopt;
        };
        // The fields go in by position: the limit's low and high, then the band's. The outcome is
        // judged on the value after any rounding above, so the stored value and its outcome agree.
        figures.push_back({row.name, value, bound(limits.limit, false), bound(limits.limit, true),
                           bound(limits.band, false), bound(limits.band, true), q.unit,
                           stored_outcome_word(figure_outcome(value, limits, whole))});
    }
    return figures;
}

}  // namespace

// Called at the start and again at the end, each time from the result as it then stands. The key,
// batch and attempt are not in the result; the callers add them.
StoredRun stored_run(const RunResult& result) {
    StoredRun run;
    run.started_unix_ms = result.started_unix_ms;
    run.station = result.station.empty() ? result.host : result.station;
    run.host = result.host;
    run.operator_name = result.operator_name;
    run.program = result.program;
    run.version = result.version;
    run.simulated = result.simulated;
    // Slot, base and interrupt are set together or not at all, and the exports take an empty slot
    // to mean no card.
    if (result.card_found && !result.card.slot.empty()) {
        run.slot = result.card.slot;
        run.io_base = result.card.io_base;
        run.irq = result.card.irq;
    }
    run.serial = result.serial;
    run.part = result.part;
    run.lot = result.lot;
    run.command = command_line(result.command);
    if (const std::optional<LimitSetName>& set = result.tally.limits().set) {
        run.limit_set_id = set->id;
        run.limit_set_version = set->version;
        run.limit_set_hash = set->sha256;
    }
    return run;
}

// The voltage is not kept for the store, only handed on.
void RunKeeping::Readings::record(std::int16_t sample, double voltage, std::int16_t humidity) {
    append_reading(data, sample, humidity);
    if (inner != nullptr) {
        inner->record(sample, voltage, humidity);
    }
}

void RunKeeping::Readings::register_read() {
    if (inner != nullptr) {
        inner->register_read();
    }
}

// The returned log belongs to this object: it must not be used after it is gone, nor after a
// second call, which replaces it. The inner log is not owned and has to outlive the run.
ReadingLog* RunKeeping::keep_readings(ReadingLog* inner) {
    readings_ = std::make_unique<Readings>();
    readings_->inner = inner;
    return readings_.get();
}

bool RunKeeping::start(const RunResult& result, std::string& error) {
    StoredRun run = stored_run(result);
    run.batch_id = batch_id_;
    run.uuid = given_uuid_.empty() ? new_run_uuid() : given_uuid_;
    // An empty key must not get further: started() takes it to mean that no run was started, and
    // finish() would then skip the row.
    if (run.uuid.empty()) {
        error = "the store: the kernel gave no random bytes for the run's key";
        return false;
    }
    if (!store_->start_run(run, error)) {
        return false;
    }
    // Set only once the store has kept the row, so that after a failed start finish() does
    // nothing. The attempt is read from the row after the call, as stored_run() sets none.
    uuid_ = run.uuid;
    attempt_ = run.attempt;
    if (on_started_) {
        on_started_(run);
    }
    return true;
}

bool RunKeeping::finish(const RunResult& result, std::string& error) {
    if (!started()) {
        return true;
    }
    StoredRun run = stored_run(result);
    // The key is taken out before the store is called, so a second finish() does nothing, even
    // when this one fails. After resume() the key and attempt are those of the other process's
    // row; the batch still has to come from set_batch().
    run.uuid = std::exchange(uuid_, "");
    run.batch_id = batch_id_;
    run.attempt = attempt_;
    run.ended_unix_ms = result.ended_unix_ms;
    run.verdict = verdict_word(result.verdict());
    run.error = result.error;
    run.readings = result.tally.readings();
    run.figures = run_figures(result);
    // Filled only when keep_readings() was called; otherwise the row carries no reading data.
    if (readings_) {
        run.reading_data = readings_->data;
    }
    return store_->finish_run(run, error);
}

}  // namespace adda
