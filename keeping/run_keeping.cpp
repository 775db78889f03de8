// SPDX-License-Identifier: GPL-2.0-or-later
#include "keeping/run_keeping.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace adda {

namespace {

// How a figure did against its limit and band: a figure outside its limit failed, whether or
// not the run got to its end; one inside passed only when the whole run was checked.
std::string outcome(std::optional<double> value, const std::optional<RangeLimit>& limit,
                    const std::optional<RangeLimit>& band, bool checked_whole) {
    if (!value || (!limit && !band)) {
        return "skipped";
    }
    switch (place(*value, limit, band)) {
        case Placing::Below:
        case Placing::Above: return "fail";
        case Placing::MarginalBelow:
        case Placing::MarginalAbove: return checked_whole ? "marginal" : "skipped";
        case Placing::Inside: break;
    }
    return checked_whole ? "pass" : "skipped";
}

std::optional<double> bound(const std::optional<RangeLimit>& range, bool high) {
    if (!range) {
        return std::nullopt;
    }
    return high ? range->hi : range->lo;
}

std::optional<RangeLimit> upper(std::optional<std::uint32_t> counts) {
    if (!counts) {
        return std::nullopt;
    }
    RangeLimit range;
    range.hi = static_cast<double>(*counts);
    return range;
}

// The figures of a run: the sample's, the voltage's and the humidity's, and the noise (the
// samples' span), each with the limit and band that check it.
std::vector<StoredFigure> run_figures(const RunResult& result) {
    const RunLimits& limits = result.tally.limits();
    const bool whole = result.complete() && result.card_found;
    std::vector<StoredFigure> figures;
    const auto add = [&](std::string name, const RunningStatistics& s, double (*shown)(double),
                         double (RunningStatistics::*figure)() const, const char* unit,
                         const std::optional<RangeLimit>& limit,
                         const std::optional<RangeLimit>& band) {
        std::optional<double> value;
        if (s.count() > 0) {
            value = shown((s.*figure)());
        }
        figures.push_back({std::move(name), value, bound(limit, false), bound(limit, true),
                           bound(band, false), bound(band, true), unit,
                           outcome(value, limit, band, whole)});
    };
    const auto as_is = [](double value) { return value; };
    const std::optional<RangeLimit> none;
    const RunningStatistics& sample = result.tally.sample();
    add("sample.min", sample, as_is, &RunningStatistics::min, "counts", none, none);
    add("sample.max", sample, as_is, &RunningStatistics::max, "counts", none, none);
    add("sample.mean", sample, as_is, &RunningStatistics::mean, "counts", none, none);
    add("sample.stddev", sample, as_is, &RunningStatistics::stddev, "counts", none, none);
    add("noise", sample, as_is, &RunningStatistics::peak_to_peak, "counts", upper(limits.noise),
        upper(limits.warn_noise));
    const RunningStatistics& voltage = result.tally.voltage();
    add("voltage.min", voltage, shown_voltage, &RunningStatistics::min, "V", limits.voltage,
        limits.warn_voltage);
    add("voltage.max", voltage, shown_voltage, &RunningStatistics::max, "V", limits.voltage,
        limits.warn_voltage);
    add("voltage.mean", voltage, as_is, &RunningStatistics::mean, "V", none, none);
    const RunningStatistics& humidity = result.tally.humidity();
    add("humidity.min", humidity, as_is, &RunningStatistics::min, "%RH", limits.humidity,
        limits.warn_humidity);
    add("humidity.max", humidity, as_is, &RunningStatistics::max, "%RH", limits.humidity,
        limits.warn_humidity);
    add("humidity.mean", humidity, as_is, &RunningStatistics::mean, "%RH", none, none);
    return figures;
}

}  // namespace

std::string command_line(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& argument : command) {
        if (!line.empty()) {
            line += ' ';
        }
        bool plain = !argument.empty();
        for (const char c : argument) {
            plain = plain && (std::isalnum(static_cast<unsigned char>(c)) != 0 ||
                              std::string_view("-_./=:,@%+").find(c) != std::string_view::npos);
        }
        if (plain) {
            line += argument;
            continue;
        }
        line += '\'';
        for (const char c : argument) {
            if (c == '\'') {
                line += "'\\''";
            } else {
                line += c;
            }
        }
        line += '\'';
    }
    return line;
}

StoredRun stored_run(const RunResult& result) {
    StoredRun run;
    run.started_unix_ms = result.started_unix_ms;
    run.station = result.station.empty() ? result.host : result.station;
    run.host = result.host;
    run.operator_name = result.operator_name;
    run.program = result.program;
    run.version = result.version;
    run.simulated = result.simulated;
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

ReadingLog* RunKeeping::keep_readings(ReadingLog* inner) {
    readings_ = std::make_unique<Readings>();
    readings_->inner = inner;
    return readings_.get();
}

bool RunKeeping::start(const RunResult& result, std::string& error) {
    StoredRun run = stored_run(result);
    run.batch_id = batch_id_;
    run.uuid = new_run_uuid();
    if (run.uuid.empty()) {
        error = "the store: the kernel gave no random bytes for the run's key";
        return false;
    }
    if (!store_->start_run(run, error)) {
        return false;
    }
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
    run.uuid = std::exchange(uuid_, "");
    run.batch_id = batch_id_;
    run.attempt = attempt_;
    run.ended_unix_ms = result.ended_unix_ms;
    run.verdict = verdict_word(result.verdict());
    run.error = result.error;
    run.readings = result.tally.readings();
    run.figures = run_figures(result);
    if (readings_) {
        run.reading_data = readings_->data;
    }
    return store_->finish_run(run, error);
}

}  // namespace adda
