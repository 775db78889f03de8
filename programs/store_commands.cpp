// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/store_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cards/batch_reports.h"
#include "formats/printable.h"
#include "host/program_name.h"
#include "keeping/run_history.h"
#include "programs/station_config.h"
#include "services/exit_status.h"
#include "store/store_config.h"

namespace adda {

// Settles which results store the program uses, and answers from that store without running a
// test. take_store_target comes first: it leaves the target in options, with the outbox's path
// unless --store names a file, and show_outbox and show_history open the store from these. An
// empty optional from it means that the program goes on; a value is the exit status, its line
// already on stderr. hide_store_password stands apart and edits a command line in place, so that
// it can be shown.
std::optional<int> take_store_target(ProgramOptions& options) {
    const bool command = !options.history_serial.empty() || options.store_sync ||
                         options.store_status || options.stats.wanted ||
                         !options.export_format.empty();
    // A run that reads a record needs no store, so a faulty configuration file does not stop it; a
    // store command always does.
    const bool wanted = (options.run.wanted() && !options.run.from_record()) || command;
    if (!wanted) {
        return std::nullopt;
    }
    const auto environment = [](const char* name) { return std::getenv(name); };
    if (!options.store_target.empty() && !is_server_target(options.store_target)) {
        // --store names a file: nothing of the configuration is needed.
        return std::nullopt;
    }
    std::string path;
    StoreConfig config;
    if (const auto status = read_station_config(config, path)) {
        return status;
    }
    // Worked out before the next statement overwrites options.store_target: afterwards a target
    // from the environment or the file would look like one given by --store. Null means that
    // neither of these named it, and the message then names the configuration file.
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
    // A run without a store is allowed and goes on with an empty target; only the commands that
    // answer from the store end here.
    if (command && options.store_target.empty()) {
        // With more than one command given, the first in this order is named. --store-status needs
        // no test: it is what remains when command is true and the others are not.
        const char* name = !options.history_serial.empty()  ? "--history"
                           : options.store_sync             ? "--store-sync"
                           : options.stats.wanted           ? "--stats"
                           : !options.export_format.empty() ? "--export"
                                                            : "--store-status";
        print_error_line(std::string(name) +
                         " needs a results store: give --store TARGET, or set " + kStoreVariable +
                         " or the store in " + printable(path));
        return exit_status::kMisuse;
    }
    return std::nullopt;
}

void hide_store_password(std::vector<std::string>& command) {
    // Starts at 1 because the first element is the program's own name.
    for (std::size_t i = 1; i < command.size(); ++i) {
        if (command[i] == "--") {
            // What follows "--" is no option, so a later "--store" there is left as it stands.
            return;
        }
        // A "--store" at the very end has no value to hide, and the bound keeps i + 1 inside the
        // vector.
        if (command[i] == "--store" && i + 1 < command.size()) {
            command[i + 1] = shown_target(command[i + 1]);
            // Steps over the value, so that it is not itself read as an option.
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
    // The test of store comes first, as a failed open leaves it null; forward or waiting is then
    // called, never both.
    if (!store ||
        !(options.store_sync ? store->forward(report, error) : store->waiting(report, error))) {
        print_error_line(printable(error));
        return exit_status::kNoAccess;
    }
    // Each line made safe to show: a reason is the server's text.
    std::string shown;
    std::size_t begin = 0;
    // For "a\nb" (size 3) the pieces are 0 to 1 and 2 to 3: the second find gives npos, which min
    // brings down to 3, and begin becomes 4 and ends the loop. An empty report gives one empty
    // line.
    while (begin <= report.size()) {
        const std::size_t end = std::min(report.find('\n', begin), report.size());
        shown += printable(report.substr(begin, end - begin)) + "\n";
        begin = end + 1;
    }
    // What an earlier batch, ended before it could tidy up, left behind.
    if (!options.store_sync) {
        for (const LeftBatchFolder& left : left_batch_folders()) {
            shown += printable(left_batch_folder_line(left)) + "\n";
        }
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
    // The history goes out before the notice, and when stdout fails the notice is not printed. A
    // notice by itself leaves the status at passed.
    if (!print_out(text)) {
        return exit_status::kNoAccess;
    }
    // What of it is the station's alone, and what is missing, when the server was not read.
    if (const std::string notice = store->notice(); !notice.empty()) {
        print_error_line(printable(notice));
    }
    return exit_status::kPassed;
}

}  // namespace adda
