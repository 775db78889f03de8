// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/export_command.h"

#include <csignal>
#include <memory>
#include <string>
#include <string_view>

#include "formats/printable.h"
#include "host/inherited_signals.h"
#include "host/program_name.h"
#include "host/report_file.h"
#include "keeping/run_export.h"
#include "programs/program_options.h"
#include "programs/stats_command.h"
#include "services/exit_status.h"
#include "store/run_store.h"

namespace adda {

namespace {

// What is written at once: a write per run would cost a system call each.
constexpr std::size_t kExportChunk = std::size_t{64} * 1024;

// The signal that asked an export into a file to stop (SIGINT, SIGTERM, SIGHUP), or 0.
volatile std::sig_atomic_t export_stop = 0;

// The first signal asks for the stop; a second ends the program at once, as it would have
// without this handler (a store's read that is long in coming: a SQLite file's sort).
extern "C" void request_export_stop(int sig) {
    export_stop = sig;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// An export into a file stops at the next run on SIGINT, SIGTERM or SIGHUP (one that was left
// ignored stays so), so that its new file beside FILE is removed rather than left half written;
// a wait for a server's answer ends on it too.
void stop_export_on_signals() {
    set_store_stop([] { return static_cast<int>(export_stop); });
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (left_ignored(sig)) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = request_export_stop;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

// The selected runs, each as format has it, handed to put a chunk at a time; false when put
// said no (its own line written) or the store could not be read (error).
bool write_runs(RunStore& store, const RunSelection& selection, bool csv, const PieceWriter& put,
                std::string& error) {
    std::string chunk = csv ? export_csv_header() : "";
    bool written = true;
    const bool read = store.each_selected_run(
        selection,
        [&](const StoredRun& run) {
            if (export_stop != 0) {
                return written = false;
            }
            chunk += csv ? export_csv_rows(run) : export_json_line(run);
            if (chunk.size() >= kExportChunk) {
                written = put(chunk);
                chunk.clear();
            }
            return written;
        },
        error);
    if (!read) {
        return false;
    }
    return written && export_stop == 0 && put(chunk);
}

}  // namespace

int export_runs(const ProgramOptions& options) {
    std::string error;
    std::unique_ptr<RunStore> store =
        open_store({options.store_target, options.outbox_path, true, true}, error);
    if (!store) {
        print_error_line(printable(error));
        return exit_status::kNoAccess;
    }
    const RunSelection selection = stats_selection(options, {});
    const bool csv = options.export_format == "csv";
    const std::string& path = options.export_path;
    bool written = true;
    bool read = true;
    if (path.empty() || path == "-") {
        read = write_runs(
            *store, selection, csv,
            [&written](std::string_view piece) { return written = print_out(std::string(piece)); },
            error);
    } else {
        std::string store_error;
        stop_export_on_signals();
        read = write_file_by_rename(
            "--export-to", path,
            [&](const PieceWriter& put) {
                return write_runs(*store, selection, csv, put, store_error);
            },
            error);
        if (!store_error.empty()) {
            error = store_error;
        }
        if (!read && export_stop != 0) {
            // Stopped: FILE is as it was, and nothing is left beside it.
            return 128 + static_cast<int>(export_stop);
        }
    }
    if (!written) {
        return exit_status::kNoAccess;
    }
    if (!read) {
        print_error_line(printable(error));
        return exit_status::kNoAccess;
    }
    // What of it is the station's alone, and what is missing, when the server was not read.
    if (const std::string notice = store->notice(); !notice.empty()) {
        print_error_line(printable(notice));
    }
    return exit_status::kPassed;
}

}  // namespace adda
