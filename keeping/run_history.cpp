// SPDX-License-Identifier: GPL-2.0-or-later
#include "keeping/run_history.h"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "formats/io_base_text.h"
#include "formats/json_values.h"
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

// A figure of quantity q as --history writes it: a voltage as the value line shows it (five
// decimals), any other with ten significant digits.
std::string figure_text(double value, Quantity q) {
    return q == Quantity::Voltage ? voltage_text(value) : figure_text(value);
}

// The figure's value as the JSON gives it: a voltage rounded as the value line shows it.
nlohmann::ordered_json figure_value(const StoredFigure& figure) {
    if (!figure.value) {
        return nullptr;
    }
    for (const FigureRow& row : kFigures) {
        if (figure.name == row.name && row.quantity == Quantity::Voltage) {
            return std::stod(voltage_text(*figure.value));
        }
    }
    return *figure.value;
}

// How the run's figures missed a check: "humidity above 60 %RH, the highest 62", "voltage
// below 1.5 V, the lowest 1.20312", "noise of 200 counts above 40 counts"; "" when they did
// not. A figure is missed as its limit found it when the run was kept; the sensor's range,
// which is no limit of the figures, by its value.
std::string missed_words(const StoredRun& run, const CheckRow& check) {
    const Quantity q = check.quantity;
    const char* unit = quantity_row(q).unit;
    const bool own = check.take == nullptr;
    const CheckLimits sensor = own ? check.given(RunLimits{}) : CheckLimits{};
    const auto missed = [&](const StoredFigure* f, bool above) {
        if (f == nullptr || !f->value) {
            return std::optional<double>();
        }
        const std::optional<double> bound =
            own ? (above ? sensor.limit->hi : sensor.limit->lo) : (above ? f->high : f->low);
        const bool beyond = bound && (above ? *f->value > *bound : *f->value < *bound);
        return (own ? beyond : f->outcome == stored_outcome_word(Outcome::Fail) && beyond)
                   ? bound
                   : std::nullopt;
    };
    if (check.form == LimitForm::Span) {
        const StoredFigure* span = figure_named(run.figures, point_figure_name(check));
        const std::optional<double> bound = missed(span, true);
        return bound ? std::string(check.name) + " of " + figure_text(*span->value, q) + " " +
                           unit + " above " + shortest(*bound, kGivenDigits) + " " + unit
                     : "";
    }
    std::string out;
    for (const bool above : {false, true}) {
        const StoredFigure* f =
            figure_named(run.figures, figure_name(q, above ? Statistic::Max : Statistic::Min));
        if (const std::optional<double> bound = missed(f, above)) {
            out += (out.empty() ? "" : "; ") + std::string(check.name) +
                   (above ? " above " : " below ") + shortest(*bound, kGivenDigits) + " " + unit +
                   (above ? ", the highest " : ", the lowest ") + figure_text(*f->value, q);
        }
    }
    return out;
}

// What the run failed, as its figures tell it: each check missed, joined by "; ".
std::string failure_words(const StoredRun& run) {
    std::string out;
    for (const CheckRow& check : kChecks) {
        if (const std::string words = missed_words(run, check); !words.empty()) {
            out += (out.empty() ? "" : "; ") + words;
        }
    }
    return out;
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
                   : std::string(check.name) + " " + figure_text(*span->value, q) + marked({span});
    }
    const StoredFigure* low = figure_named(run.figures, figure_name(q, Statistic::Min));
    const StoredFigure* high = figure_named(run.figures, figure_name(q, Statistic::Max));
    if (low == nullptr || high == nullptr || !low->value || !high->value) {
        return "";
    }
    const std::string text = std::string(check.name) + " " + figure_text(*low->value, q) + " to " +
                             figure_text(*high->value, q) + " " + quantity_row(q).unit;
    return text + marked({low, high});
}

// The verdict as --history gives it: a run that never got to its end still says it was running.
std::string verdict_words(const StoredRun& run) {
    return says_running(run.verdict) ? "did not finish" : run.verdict;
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
        if (const std::string failed = failure_words(run); !failed.empty()) {
            line += "  failed: " + failed;
        }
        if (!run.limit_set_id.empty()) {
            line += "  limits " + run.limit_set_id + " version " + run.limit_set_version;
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
        entry["error"] = json_text_or_null(run.error);
        entry["failure"] = json_text_or_null(failure_words(run));
        entry["limit_set"] = run.limit_set_id.empty()
                                 ? nlohmann::ordered_json()
                                 : nlohmann::ordered_json{{"id", run.limit_set_id},
                                                          {"version", run.limit_set_version},
                                                          {"sha256", run.limit_set_hash}};
        entry["serial"] = run.serial;
        entry["part"] = json_text_or_null(run.part);
        entry["lot"] = json_text_or_null(run.lot);
        entry["operator"] = json_text_or_null(run.operator_name);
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
        entry["batch"] = json_text_or_null(run.batch_id);
        nlohmann::ordered_json figures = nlohmann::ordered_json::array();
        for (const StoredFigure& f : run.figures) {
            figures.push_back({{"name", f.name},
                               {"value", figure_value(f)},
                               {"low", json_number_or_null(f.low)},
                               {"high", json_number_or_null(f.high)},
                               {"marginal_low", json_number_or_null(f.marginal_low)},
                               {"marginal_high", json_number_or_null(f.marginal_high)},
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
