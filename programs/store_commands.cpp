// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/store_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>

#include "formats/io_base_text.h"
#include "formats/number_text.h"
#include "formats/printable.h"
#include "formats/record_lines.h"
#include "formats/verdict_words.h"
#include "host/program_name.h"
#include "measurements/measurements.h"
#include "services/exit_status.h"
#include "store/store_config.h"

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
        std::string line = "attempt " + std::to_string(run.attempt) + "  " +
                           utc_text(run.started_unix_ms, false) + "  " + verdict_words(run);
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
        entry["attempt"] = run.attempt;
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

std::optional<int> take_store_target(ProgramOptions& options) {
    const bool command = !options.history_serial.empty() || options.store_sync ||
                         options.store_status || options.stats.wanted;
    const bool wanted = (options.run.wanted() && !options.run.from_record()) || command;
    if (!wanted) {
        return std::nullopt;
    }
    const auto environment = [](const char* name) { return std::getenv(name); };
    const std::string path = store_config_path(environment);
    StoreConfig config;
    std::string error;
    bool misuse = false;
    const char* home = std::getenv("HOME");
    if (!options.store_target.empty() && !is_server_target(options.store_target)) {
        // --store names a file: nothing of the configuration is needed.
        return std::nullopt;
    }
    if (!read_store_config(path, home == nullptr ? "" : home, config, error, misuse)) {
        print_error_line(printable(error));
        return misuse ? exit_status::kMisuse : exit_status::kNoAccess;
    }
    const char* named_by = !options.store_target.empty()            ? "--store"
                           : environment(kStoreVariable) != nullptr ? kStoreVariable
                                                                    : nullptr;
    options.store_target = store_target(options.store_target, environment, config);
    options.outbox_path = outbox_path(environment, config);
    if (is_server_target(options.store_target) && !readable_server_target(options.store_target)) {
        // Its text may hold a password: it is not shown, nor taken for a file's name.
        const std::string source = named_by != nullptr ? named_by : printable(path);
        print_error_line(source +
                         ": the store's target looks like a connection string libpq cannot "
                         "read: check its syntax, or name a file with '=' in it as ./NAME (it is "
                         "not shown: it may hold a password)");
        return exit_status::kMisuse;
    }
    if (options.store_readings && options.store_target.empty()) {
        print_error_line(std::string("--store-readings needs a results store: give --store "
                                     "TARGET, or set ") +
                         kStoreVariable + " or the store in " + printable(path));
        return exit_status::kMisuse;
    }
    if (command && options.store_target.empty()) {
        const char* name = !options.history_serial.empty() ? "--history"
                           : options.store_sync            ? "--store-sync"
                           : options.stats.wanted          ? "--stats"
                                                           : "--store-status";
        print_error_line(std::string(name) +
                         " needs a results store: give --store TARGET, or set " + kStoreVariable +
                         " or the store in " + printable(path));
        return exit_status::kMisuse;
    }
    return std::nullopt;
}

void hide_store_password(std::vector<std::string>& command) {
    for (std::size_t i = 1; i < command.size(); ++i) {
        if (command[i] == "--") {
            return;
        }
        if (command[i] == "--store" && i + 1 < command.size()) {
            command[i + 1] = shown_target(command[i + 1]);
            ++i;
        } else if (command[i].rfind("--store=", 0) == 0) {
            command[i] = "--store=" + shown_target(command[i].substr(8));
        }
    }
}

int show_outbox(const ProgramOptions& options) {
    std::string error;
    std::unique_ptr<RunStore> store =
        open_store({options.store_target, options.outbox_path, true}, error);
    std::string report;
    if (!store ||
        !(options.store_sync ? store->forward(report, error) : store->waiting(report, error))) {
        print_error_line(printable(error));
        return exit_status::kNoAccess;
    }
    // Each line made safe to show: a reason is the server's text.
    std::string shown;
    std::size_t begin = 0;
    while (begin <= report.size()) {
        const std::size_t end = std::min(report.find('\n', begin), report.size());
        shown += printable(report.substr(begin, end - begin)) + "\n";
        begin = end + 1;
    }
    return print_out(shown) ? exit_status::kPassed : exit_status::kNoAccess;
}

int show_history(const ProgramOptions& options) {
    std::string error;
    std::unique_ptr<RunStore> store =
        open_store({options.store_target, options.outbox_path, true, true}, error);
    std::vector<StoredRun> runs;
    if (!store || !store->history(options.history_serial, options.run.part, runs, error)) {
        print_error_line(printable(error));
        return exit_status::kNoAccess;
    }
    const std::string text =
        options.json ? history_json(runs) : history_text(options.history_serial, runs);
    return print_out(text) ? exit_status::kPassed : exit_status::kNoAccess;
}

}  // namespace adda
