// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/stats_command.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "formats/printable.h"
#include "host/program_name.h"
#include "host/report_file.h"
#include "limits/limit_file.h"
#include "line/stats_page.h"
#include "line/try_limits.h"
#include "programs/program_options.h"
#include "services/exit_status.h"

namespace adda {

// Turns stored runs into the line's figures and puts them out as text, JSON or an HTML page.
// show_stats drives it: stats_selection says which runs to read, line_runs copies them into the
// form the line's functions take, and line_stats groups them. With a candidate limit set,
// other_part first refuses runs of another part, first_attempts fetches the first attempts the
// selection missed, and the result of try_limits is joined to the page or text. A failure on the
// way ends the command with one line on stderr and a nonzero status.
std::vector<LineRun> line_runs(const std::vector<StoredRun>& runs) {
    std::vector<LineRun> line;
    line.reserve(runs.size());
    for (const StoredRun& run : runs) {
        // The reference holds for this pass only; the next emplace_back comes after its last use.
        LineRun& l = line.emplace_back();
        l.uuid = run.uuid;
        l.started_unix_ms = run.started_unix_ms;
        l.station = run.station;
        l.operator_name = run.operator_name;
        l.serial = run.serial;
        l.part = run.part;
        l.lot = run.lot;
        l.attempt = run.attempt;
        l.ended_unix_ms = run.ended_unix_ms;
        l.verdict = run.verdict;
        l.first_verdict = run.first_verdict;
        l.error = run.error;
        l.limit_set_id = run.limit_set_id;
        l.limit_set_version = run.limit_set_version;
        l.limit_set_hash = run.limit_set_hash;
        for (const StoredFigure& f : run.figures) {
            // Filled by position: the order of these five values has to follow the order of the
            // fields in the figure's type.
            l.figures.push_back({f.name, f.value, f.low, f.high, f.outcome});
        }
    }
    return line;
}

namespace {

// A candidate for a part is tried only on runs of that part: the first selected run of another
// part, as one line, or "".
std::string other_part(const RunLimits& candidate, const std::vector<StoredRun>& runs) {
    // candidate.set is dereferenced without a test, so this may be called only with a candidate
    // that read_limit_file has filled, as show_stats does.
    const std::string& part = candidate.set->part;
    for (const StoredRun& run : runs) {
        // A candidate that names no part fits runs of every part, and an empty selection is never
        // refused.
        if (!part.empty() && run.part != part) {
            return "--try-limits: the limit set '" + printable(candidate.set->id) + "' version " +
                   printable(candidate.set->version) + " is for part '" + printable(part) +
                   "', and selected runs are of part '" + printable(run.part) + "' (--part '" +
                   printable(part) + "' selects its runs)";
        }
    }
    return "";
}

// The units' first attempts that the selection left out, read from their histories.
bool first_attempts(RunStore& store, const std::vector<LineRun>& line, std::vector<LineRun>& out,
                    std::string& error) {
    // One history read for each unit that lacks its first attempt. A unit whose history holds none
    // adds nothing to out and is no error; only a failed read stops the loop.
    for (const auto& [serial, part] : units_without_first_attempt(line)) {
        std::vector<StoredRun> runs;
        if (!store.history(serial, part, runs, error)) {
            return false;
        }
        for (const StoredRun& run : runs) {
            // The part is compared here as well, so for a unit with an empty part only a run with
            // an empty part counts, not the first attempt of another part with the same serial.
            if (run.attempt == 1 && run.part == part) {
                // A list of one goes through line_runs, so that the copying of fields is written
                // in one place.
                out.push_back(line_runs({run}).front());
                break;
            }
        }
    }
    return true;
}

// The page's end, where a section of its own goes.
std::string with_section(std::string page, const std::string& section) {
    // The search runs from the end, so the last "</body>" is the one taken. In a page without one,
    // the section is appended.
    const std::size_t end = page.rfind("</body>");
    page.insert(end == std::string::npos ? page.size() : end, section);
    return page;
}

}  // namespace

// Station, part and lot come from the options a run shares, the times and the limits' version from
// those of --stats. The figure names are the caller's choice, since trying a candidate needs other
// figures than the plain statistics.
RunSelection stats_selection(const ProgramOptions& options, std::vector<std::string> figure_names) {
    RunSelection selection;
    selection.since_unix_ms = options.stats.since_unix_ms;
    selection.until_unix_ms = options.stats.until_unix_ms;
    selection.station = options.run.station;
    selection.part = options.run.part;
    selection.lot = options.run.lot;
    selection.limit_set_version = options.stats.limits_version;
    selection.figure_names = std::move(figure_names);
    return selection;
}

int show_stats(const ProgramOptions& options) {
    std::string error;
    // A candidate set is read first: a file that is no limit set changes nothing.
    const std::string& candidate_path = options.stats.try_limits_path;
    RunLimits candidate;
    if (!candidate_path.empty() && !read_limit_file(candidate_path, candidate, error)) {
        print_error_line("--try-limits: " + error);
        return exit_status::kMisuse;
    }
    std::unique_ptr<RunStore> store =
        open_store({options.store_target, options.outbox_path, true, true}, error);
    const RunSelection selection = stats_selection(
        options, candidate_path.empty() ? stats_figure_names() : try_limits_figure_names());
    std::vector<StoredRun> runs;
    // A store that did not open is null and has left its reason in error, so one branch reports
    // both failures. Below this point store is not null.
    if (!store || !store->select_runs(selection, runs, error)) {
        print_error_line(printable(error));
        return exit_status::kNoAccess;
    }
    // What of it is the station's alone, and what is missing, when the server was not read.
    if (const std::string notice = store->notice(); !notice.empty()) {
        // On stderr, so that stdout holds the figures alone, and with no effect on the exit
        // status.
        print_error_line(printable(notice));
    }
    if (!candidate_path.empty()) {
        // This check has to wait for the read, as it needs the part of each selected run.
        if (const std::string refused = other_part(candidate, runs); !refused.empty()) {
            print_error_line(refused);
            return exit_status::kMisuse;
        }
    }
    const std::vector<LineRun> line = line_runs(runs);
    const std::vector<GroupStats> groups =
        line_stats(line, options.stats.by, options.stats.include_errors);
    // Stays empty without a candidate; the output steps below test it rather than the path.
    std::optional<TriedLimits> tried;
    if (!candidate_path.empty()) {
        std::vector<LineRun> firsts;
        if (!first_attempts(*store, line, firsts, error)) {
            print_error_line(printable(error));
            return exit_status::kNoAccess;
        }
        tried = try_limits(line, firsts, candidate, options.stats.include_errors);
    }
    const std::string& page_path = options.run.html_path;
    if (!page_path.empty()) {
        std::string page = stats_page(groups, options.stats.by, yield_by_day(line));
        if (tried) {
            page = with_section(std::move(page), try_limits_section(*tried));
        }
        // With "-" the page is the whole of stdout, so the command ends here. With a file name it
        // goes on after the write, and the text or JSON is printed too.
        if (page_path == "-") {
            return print_out(page) ? exit_status::kPassed : exit_status::kNoAccess;
        }
        if (!write_file_by_rename("--html", page_path, page, error)) {
            print_error_line(printable(error));
            return exit_status::kNoAccess;
        }
    }
    std::string text =
        options.json ? stats_json(groups, options.stats.by) : stats_text(groups, options.stats.by);
    if (tried) {
        // The JSON becomes one object of both: the figures and the candidate's.
        text = options.json
                   ? "{\"stats\": " + text + ", \"try_limits\": " + try_limits_json(*tried) + "}\n"
                   : text + try_limits_text(*tried);
    }
    return print_out(text) ? exit_status::kPassed : exit_status::kNoAccess;
}

}  // namespace adda
