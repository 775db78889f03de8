// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/stats_command.h"

#include <memory>
#include <string>

#include "formats/printable.h"
#include "host/program_name.h"
#include "host/report_file.h"
#include "line/stats_page.h"
#include "programs/program_options.h"
#include "services/exit_status.h"

namespace adda {

std::vector<LineRun> line_runs(const std::vector<StoredRun>& runs) {
    std::vector<LineRun> line;
    line.reserve(runs.size());
    for (const StoredRun& run : runs) {
        LineRun& l = line.emplace_back();
        l.uuid = run.uuid;
        l.started_unix_ms = run.started_unix_ms;
        l.station = run.station;
        l.operator_name = run.operator_name;
        l.serial = run.serial;
        l.part = run.part;
        l.lot = run.lot;
        l.attempt = run.attempt;
        l.verdict = run.verdict;
        l.limit_set_id = run.limit_set_id;
        l.limit_set_version = run.limit_set_version;
        l.limit_set_hash = run.limit_set_hash;
        for (const StoredFigure& f : run.figures) {
            l.figures.push_back({f.name, f.value, f.low, f.high});
        }
    }
    return line;
}

int show_stats(const ProgramOptions& options) {
    std::string error;
    std::unique_ptr<RunStore> store =
        open_store({options.store_target, options.outbox_path, true, true}, error);
    RunSelection selection;
    selection.since_unix_ms = options.stats.since_unix_ms;
    selection.until_unix_ms = options.stats.until_unix_ms;
    selection.station = options.run.station;
    selection.part = options.run.part;
    selection.lot = options.run.lot;
    selection.limit_set_version = options.stats.limits_version;
    selection.figure_names = stats_figure_names();
    std::vector<StoredRun> runs;
    if (!store || !store->select_runs(selection, runs, error)) {
        print_error_line(printable(error));
        return exit_status::kNoAccess;
    }
    // What of it is the station's alone, and what is missing, when the server was not read.
    if (const std::string notice = store->notice(); !notice.empty()) {
        print_error_line(printable(notice));
    }
    const std::vector<LineRun> line = line_runs(runs);
    const std::vector<GroupStats> groups =
        line_stats(line, options.stats.by, options.stats.include_errors);
    const std::string& page_path = options.run.html_path;
    if (!page_path.empty()) {
        const std::string page = stats_page(groups, options.stats.by, yield_by_day(line));
        if (page_path == "-") {
            return print_out(page) ? exit_status::kPassed : exit_status::kNoAccess;
        }
        if (!write_file_by_rename("--html", page_path, page, error)) {
            print_error_line(printable(error));
            return exit_status::kNoAccess;
        }
    }
    const std::string text =
        options.json ? stats_json(groups, options.stats.by) : stats_text(groups, options.stats.by);
    return print_out(text) ? exit_status::kPassed : exit_status::kNoAccess;
}

}  // namespace adda
