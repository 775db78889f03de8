// SPDX-License-Identifier: GPL-2.0-or-later
#include "keeping/run_history.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "formats/io_base_text.h"
#include "formats/number_text.h"
#include "formats/printable.h"
#include "formats/record_lines.h"
#include "formats/verdict_words.h"
#include "measurements/measurements.h"

namespace adda {

namespace {

// A figure as --history writes it: ten significant digits.
std::string figure_text(double value) {
    return shortest(value, 10);
}

// How a limit found the figures, when it found one wanting: " (fail)" before " (marginal)",
// or "".
std::string marked(std::initializer_list<const StoredFigure*> figures) {
    for (const Outcome mark : {Outcome::Fail, Outcome::Marginal}) {
        for (const StoredFigure* figure : figures) {
            if (figure->outcome == stored_outcome_word(mark)) {
                return std::string(" (") + stored_outcome_word(mark) + ")";
            }
        }
    }
    return "";
}

// What the run's figures say of a check: "humidity 45 to 47 %RH" from a range's lowest and
// highest figures, "noise 12" from a span's, each with " (fail)" or " (marginal)" when a
// limit found it so; "" when the run has no such figures.
std::string check_words(const StoredRun& run, const CheckRow& check) {
    const Quantity q = check.quantity;
    if (check.form == LimitForm::Span) {
        const StoredFigure* span = figure_named(run.figures, point_figure_name(check));
        return span == nullptr || !span->value
                   ? ""
                   : std::string(check.name) + " " + figure_text(*span->value) + marked({span});
    }
    const StoredFigure* low = figure_named(run.figures, figure_name(q, Statistic::Min));
    const StoredFigure* high = figure_named(run.figures, figure_name(q, Statistic::Max));
    if (low == nullptr || high == nullptr || !low->value || !high->value) {
        return "";
    }
    const std::string text = std::string(check.name) + " " + figure_text(*low->value) + " to " +
                             figure_text(*high->value) + " " + quantity_row(q).unit;
    return text + marked({low, high});
}

// The verdict as --history gives it: a run that never got to its end still says it was running.
std::string verdict_words(const StoredRun& run) {
    return says_running(run.verdict) ? "did not finish" : run.verdict;
}

nlohmann::ordered_json optional_number(const std::optional<double>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

nlohmann::ordered_json text_or_null(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(text);
}

}  // namespace

std::string history_text(const std::string& serial, const std::vector<StoredRun>& runs) {
    if (runs.empty()) {
        return "no run of " + serial + " in the store\n";
    }
    std::string out;
    for (const StoredRun& run : runs) {
        // The attempt the store gave the run; one waiting in the station's outbox is marked
        // so, and has none until the server takes it.
        std::string line = run.attempt > 0 ? "attempt " + std::to_string(run.attempt) : "waiting";
        if (run.waiting) {
            line += " (not yet on the server)";
        }
        line += "  " + utc_text(run.started_unix_ms, false) + "  " + verdict_words(run);
        if (run.readings) {
            line += "  " + std::to_string(*run.readings) + " readings";
        }
        for (const CheckRow& check : user_checks()) {
            if (const std::string words = check_words(run, check); !words.empty()) {
                line += "  " + words;
            }
        }
        line += "  station " + run.station;
        const std::pair<const char*, const std::string*> names[] = {
            {"part", &run.part}, {"lot", &run.lot}, {"operator", &run.operator_name}};
        for (const auto& [name, value] : names) {
            if (!value->empty()) {
                line += std::string("  ") + name + " " + *value;
            }
        }
        if (!run.error.empty()) {
            line += "  error: " + run.error;
        }
        out += printable(line) + "\n";
    }
    return out;
}

std::string history_json(const std::vector<StoredRun>& runs) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const StoredRun& run : runs) {
        nlohmann::ordered_json entry;
        entry["uuid"] = run.uuid;
        entry["attempt"] =
            run.attempt > 0 ? nlohmann::ordered_json(run.attempt) : nlohmann::ordered_json();
        // Held in the station's outbox, not yet on the server.
        entry["waiting"] = run.waiting;
        entry["started"] = utc_text(run.started_unix_ms, true);
        entry["ended"] = run.ended_unix_ms
                             ? nlohmann::ordered_json(utc_text(*run.ended_unix_ms, true))
                             : nlohmann::ordered_json();
        entry["verdict"] = verdict_words(run);
        entry["error"] = text_or_null(run.error);
        entry["serial"] = run.serial;
        entry["part"] = text_or_null(run.part);
        entry["lot"] = text_or_null(run.lot);
        entry["operator"] = text_or_null(run.operator_name);
        entry["station"] = run.station;
        entry["host"] = run.host;
        entry["program"] = run.program;
        entry["version"] = run.version;
        entry["simulated"] = run.simulated;
        entry["card"] = run.slot.empty() ? nlohmann::ordered_json()
                                         : nlohmann::ordered_json{
                                               {"slot", run.slot},
                                               {"io_base", io_base_text(static_cast<std::uint16_t>(
                                                               run.io_base.value_or(0)))},
                                               {"irq", run.irq.value_or(0)}};
        entry["readings"] =
            run.readings ? nlohmann::ordered_json(*run.readings) : nlohmann::ordered_json();
        // The batch the run was one card of (several cards tested at once), or null.
        entry["batch"] = text_or_null(run.batch_id);
        nlohmann::ordered_json figures = nlohmann::ordered_json::array();
        for (const StoredFigure& f : run.figures) {
            figures.push_back({{"name", f.name},
                               {"value", optional_number(f.value)},
                               {"low", optional_number(f.low)},
                               {"high", optional_number(f.high)},
                               {"marginal_low", optional_number(f.marginal_low)},
                               {"marginal_high", optional_number(f.marginal_high)},
                               {"unit", f.unit},
                               {"outcome", f.outcome}});
        }
        entry["figures"] = figures;
        entry["command"] = run.command;
        out.push_back(entry);
    }
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace adda
