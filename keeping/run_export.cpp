// SPDX-License-Identifier: GPL-2.0-or-later
#include "keeping/run_export.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "formats/io_base_text.h"
#include "formats/json_values.h"
#include "formats/number_text.h"
#include "formats/record_lines.h"

namespace adda {

namespace {

// The columns, in order: the run's, then its figure's.
constexpr const char* kColumns[] = {"uuid",
                                    "started",
                                    "ended",
                                    "attempt",
                                    "waiting",
                                    "verdict",
                                    "error",
                                    "serial",
                                    "part",
                                    "lot",
                                    "operator",
                                    "station",
                                    "host",
                                    "program",
                                    "version",
                                    "simulated",
                                    "slot",
                                    "io_base",
                                    "irq",
                                    "readings",
                                    "batch",
                                    "limit_set_id",
                                    "limit_set_version",
                                    "limit_set_sha256",
                                    "figure",
                                    "value",
                                    "low",
                                    "high",
                                    "marginal_low",
                                    "marginal_high",
                                    "unit",
                                    "outcome"};

// An absent value gives an empty cell, so a figure that has no limit is told apart from one whose
// limit is 0. Nothing is rounded to the value line's decimals here, as --history does with
// voltages.
std::string number_cell(const std::optional<double>& value) {
    return value ? exact(*value) : "";
}

// As with the numbers above, empty means not known: a run that took 0 readings shows 0, one whose
// count was never kept shows nothing.
template <typename Integer>
std::string integer_cell(const std::optional<Integer>& value) {
    return value ? std::to_string(*value) : "";
}

// The start of a run is a plain number and converts to a filled optional, so only a missing end
// leaves its cell empty.
std::string time_cell(const std::optional<std::int64_t>& unix_ms) {
    return unix_ms ? utc_text(*unix_ms, true) : "";
}

// The run's cells, before its figure's.
std::vector<std::string> run_cells(const StoredRun& run) {
    // These 24 cells stand in the order of kColumns, from "uuid" to "limit_set_sha256"; the eight
    // figure columns follow. Nothing ties the two lists together but their order, so a cell added
    // here needs its name at the same place there. An attempt of 0 means none was given yet and is
    // left empty.
    return {csv_text_cell(run.uuid),
            time_cell(run.started_unix_ms),
            time_cell(run.ended_unix_ms),
            run.attempt > 0 ? std::to_string(run.attempt) : "",
            run.waiting ? "true" : "false",
            csv_text_cell(run.verdict),
            csv_text_cell(run.error),
            csv_text_cell(run.serial),
            csv_text_cell(run.part),
            csv_text_cell(run.lot),
            csv_text_cell(run.operator_name),
            csv_text_cell(run.station),
            csv_text_cell(run.host),
            csv_text_cell(run.program),
            csv_text_cell(run.version),
            run.simulated ? "true" : "false",
            csv_text_cell(run.slot),
            run.io_base ? io_base_text(static_cast<std::uint16_t>(*run.io_base)) : "",
            integer_cell(run.irq),
            integer_cell(run.readings),
            csv_text_cell(run.batch_id),
            csv_text_cell(run.limit_set_id),
            csv_text_cell(run.limit_set_version),
            csv_text_cell(run.limit_set_hash)};
}

// Joins cells that are already in their final form: text must have gone through csv_text_cell()
// first, since a comma in a cell would otherwise split it in two.
std::string row(const std::vector<std::string>& cells) {
    std::string line;
    // A flag, not a test for an empty line: after an empty first cell the line is still empty, and
    // the comma due before the second would be lost.
    bool first = true;
    for (const std::string& cell : cells) {
        line += (first ? "" : ",") + cell;
        first = false;
    }
    return line + "\r\n";
}

}  // namespace

// For example, =1+2 becomes "'=1+2" and a"b becomes "a""b", while plain words come back unchanged.
// Numbers are not sent through here, so a figure of -5 stays a number, where the text -5 would get
// the apostrophe.
std::string csv_text_cell(std::string_view text) {
    // Only the first character decides; the test for empty text comes first because text[0] of an
    // empty view may not be read.
    const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                           text[0] == '@' || text[0] == '\t' || text[0] == '\r');
    const bool quoted = formula || text.find_first_of(",\"\r\n") != std::string_view::npos;
    if (!quoted) {
        return std::string(text);
    }
    // The apostrophe goes inside the opening quote, so that a CSV reader takes it as part of the
    // cell's text.
    std::string cell = formula ? "\"'" : "\"";
    for (const char c : text) {
        cell += c == '"' ? "\"\"" : std::string(1, c);
    }
    return cell + "\"";
}

// The names are written without escaping, as none of them holds a comma, a quote or a line end.
std::string export_csv_header() {
    return row({std::begin(kColumns), std::end(kColumns)});
}

std::string export_csv_rows(const StoredRun& run) {
    const std::vector<std::string> cells = run_cells(run);
    if (run.figures.empty()) {
        std::vector<std::string> line = cells;
        // Pads the 24 run cells with empty strings to the 32 of the header, so that this row too
        // has as many fields as the others.
        line.resize(std::size(kColumns));
        return row(line);
    }
    std::string rows;
    for (const StoredFigure& f : run.figures) {
        // Each figure starts from a fresh copy of the run's cells, so every row can be read,
        // filtered or sorted without the others.
        std::vector<std::string> line = cells;
        // The order is that of the last eight names in kColumns.
        line.insert(line.end(),
                    {csv_text_cell(f.name), number_cell(f.value), number_cell(f.low),
                     number_cell(f.high), number_cell(f.marginal_low), number_cell(f.marginal_high),
                     csv_text_cell(f.unit), csv_text_cell(f.outcome)});
        rows += row(line);
    }
    return rows;
}

// An ordered_json keeps its keys in the order they are first assigned, so the order of the
// statements below is the order in the output.
std::string export_json_line(const StoredRun& run) {
    nlohmann::ordered_json entry;
    entry["uuid"] = run.uuid;
    // A default-made ordered_json is null. Both branches are spelled as ordered_json because the
    // conditional needs one common type.
    entry["attempt"] =
        run.attempt > 0 ? nlohmann::ordered_json(run.attempt) : nlohmann::ordered_json();
    entry["waiting"] = run.waiting;
    entry["started"] = utc_text(run.started_unix_ms, true);
    entry["ended"] = run.ended_unix_ms ? nlohmann::ordered_json(utc_text(*run.ended_unix_ms, true))
                                       : nlohmann::ordered_json();
    entry["verdict"] = run.verdict;
    entry["error"] = json_text_or_null(run.error);
    // Without a set's id the whole member is null, not an object of empty strings, so a reader can
    // test for a limit set in one step.
    entry["limit_set"] =
        run.limit_set_id.empty()
            ? nlohmann::ordered_json()
            : nlohmann::ordered_json{{"id", run.limit_set_id},
                                     {"version", run.limit_set_version},
                                     {"sha256", json_text_or_null(run.limit_set_hash)}};
    entry["serial"] = json_text_or_null(run.serial);
    entry["part"] = json_text_or_null(run.part);
    entry["lot"] = json_text_or_null(run.lot);
    entry["operator"] = json_text_or_null(run.operator_name);
    entry["station"] = run.station;
    entry["host"] = run.host;
    entry["program"] = run.program;
    entry["version"] = run.version;
    entry["simulated"] = run.simulated;
    // The slot decides whether there is a card at all. With a slot but no base or interrupt, 0
    // stands in for them here, whereas the CSV leaves those cells empty.
    entry["card"] =
        run.slot.empty()
            ? nlohmann::ordered_json()
            : nlohmann::ordered_json{
                  {"slot", run.slot},
                  {"io_base", io_base_text(static_cast<std::uint16_t>(run.io_base.value_or(0)))},
                  {"irq", run.irq.value_or(0)}};
    entry["readings"] =
        run.readings ? nlohmann::ordered_json(*run.readings) : nlohmann::ordered_json();
    entry["batch"] = json_text_or_null(run.batch_id);
    // Made an array explicitly, so that a run without figures gives [] and not null.
    nlohmann::ordered_json figures = nlohmann::ordered_json::array();
    for (const StoredFigure& f : run.figures) {
        figures.push_back({{"name", f.name},
                           {"value", json_number_or_null(f.value)},
                           {"low", json_number_or_null(f.low)},
                           {"high", json_number_or_null(f.high)},
                           {"marginal_low", json_number_or_null(f.marginal_low)},
                           {"marginal_high", json_number_or_null(f.marginal_high)},
                           {"unit", f.unit},
                           {"outcome", f.outcome}});
    }
    entry["figures"] = figures;
    entry["command"] = run.command;
    // An indent of -1 keeps the object on one line, and line feeds within texts are escaped, so
    // one line is one run. With the replace handler, bytes that are not valid UTF-8 come out as
    // the replacement character; the default handler would throw and the run would not be
    // exported.
    return entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace adda
