// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/option_conflicts.h"

#include <string>
#include <string_view>
#include <utility>

#include "formats/printable.h"
#include "measurements/measurements.h"
#include "unattended/run_options.h"

namespace adda {

namespace {

// --list and --json with what they cannot go with. --list runs no test, so it opens no record.
std::string list_conflict(const ProgramOptions& options,
                          const std::vector<OutputName>& other_outputs) {
    // The rules are tried in order and the first that is broken gives the message, so a command
    // line with several conflicts shows one at a time.
    if (options.list && !options.log_path.empty()) {
        return "--list runs no test, so it takes no --log";
    }
    if (options.list && (options.run.wanted() || !options.run.junit_path.empty() ||
                         !options.run.html_path.empty() || options.run.from_record())) {
        return "--list runs no test, so it takes no --samples, --duration, --junit, --html or "
               "--from-record";
    }
    // A record already holds its readings, so neither a new record nor a card's slot has a meaning
    // beside it.
    if (options.run.from_record() && (!options.log_path.empty() || options.slot)) {
        return "--from-record reads no card, so it takes no --log or -s";
    }
    if (options.run.from_record() && options.run.wait_s) {
        return "--from-record reads no card, so it takes no --wait";
    }
    // --json needs a command whose result it can shape; by itself it would leave the interactive
    // screen with nothing to print as JSON.
    if (options.json && !options.list && !options.run.wanted() && !options.run.from_record() &&
        options.history_serial.empty()) {
        return "--json goes with --list, --history, --samples, --duration or --from-record";
    }
    for (const OutputName& other : other_outputs) {
        if (other.read) {
            // An input (the simulator's sample file), named to keep outputs off it.
            continue;
        }
        // An empty path means that the option was not given. The message is built from the
        // option's own name, so a program can add outputs without a change here.
        if (options.list && !other.path.empty()) {
            return std::string("--list runs no test, so it takes no ") + other.option;
        }
        if (options.run.from_record() && !other.path.empty()) {
            // The simulator's trace of the card's register: a record reaches no register.
            return std::string("--from-record reads no card, so it takes no ") + other.option;
        }
    }
    return "";
}

// Standard output has room for one of the screen, the record, a report and a summary.
std::string stdout_conflict(const ProgramOptions& options) {
    // Each later test runs only while error is empty, so the first clash found is the one
    // reported. list_conflict has run before this and has already refused --log with --list or
    // --from-record.
    std::string error;
    if (!options.run.wanted() && options.log_path == "-") {
        // The screen is on standard output: a record there would be drawn over it.
        error =
            "--log -: the record goes to standard output only in an unattended run "
            "(--samples or --duration); name a file";
    }
    // With --samples 5 --junit - --log -, the run is unattended and so passes the test above, but
    // the report and the record would share one stream. When --json is given as well, the message
    // names --json.
    if (error.empty() && options.run.junit_path == "-" &&
        (options.json || options.log_path == "-")) {
        // One output, one stream: the report and a JSON summary or a record would mix.
        error = std::string("--junit - writes the report to standard output, which ") +
                (options.json ? "--json" : "--log -") + " wants too";
    }
    if (error.empty() && options.run.html_path == "-" &&
        (options.json || options.log_path == "-")) {
        error = std::string("--html - writes the page to standard output, which ") +
                (options.json ? "--json" : "--log -") + " wants too";
    }
    if (error.empty() && options.run.junit_path == "-" && options.run.html_path == "-") {
        error = "--junit - and --html - cannot both go to standard output: name a file for one";
    }
    return error;
}

// --store keeps a run of a card; --history reads the store and runs no test.
std::string store_conflict(const ProgramOptions& options) {
    // The two upkeep commands are handled first and return on their own, so the rules below can
    // take it that neither was given.
    if (options.store_sync || options.store_status) {
        const RunOptions& run = options.run;
        if (options.store_sync && options.store_status) {
            return "give only one of --store-sync and --store-status";
        }
        if (options.list || run.wanted() || run.from_record() || !options.history_serial.empty() ||
            !options.log_path.empty() || !run.junit_path.empty() || !run.html_path.empty() ||
            options.json || options.slot || options.store_readings) {
            return std::string(options.store_sync ? "--store-sync" : "--store-status") +
                   " runs no test: it takes only --store";
        }
        return "";
    }
    // Without --history, the store options belong to a run that tests a card. --from-record is
    // tested first so that its message gives the real reason rather than asking for --samples.
    if (options.history_serial.empty()) {
        if (!options.store_target.empty() && options.run.from_record()) {
            return "--from-record reads no card, so it keeps nothing in the store: it takes no "
                   "--store";
        }
        if (options.store_readings && (!options.run.wanted() || options.run.from_record())) {
            return "--store-readings belongs to an unattended run of a card: give --samples or "
                   "--duration";
        }
        // --stats and --export take --store too, but option_conflict has returned for them before
        // it gets here.
        if (!options.store_target.empty() && !options.run.wanted()) {
            return "--store belongs to an unattended run, --history, --store-sync or "
                   "--store-status";
        }
        return "";
    }
    const RunOptions& run = options.run;
    // --part is missing from this list on purpose: --history takes it, as the message says.
    if (options.list || run.wanted() || run.from_record() || !options.log_path.empty() ||
        !run.junit_path.empty() || !run.html_path.empty() || run.limits.humidity ||
        run.limits.voltage || run.limits.noise || !run.serial.empty() ||
        !run.operator_name.empty() || !run.station.empty() || !run.lot.empty() || run.wait_s ||
        options.slot || options.store_readings) {
        return "--history runs no test: it takes only --store, --part and --json";
    }
    return "";
}

// --stats reads the store and runs no test; its selection and grouping belong to it alone.
std::string stats_conflict(const ProgramOptions& options) {
    // Three cases: --export alone, neither command, and --stats. The first two return early, so
    // what follows the second holds for --stats.
    const StatsOptions& stats = options.stats;
    const RunOptions& run = options.run;
    // --export shares the selection options (--since, --until, --limits-version) but prints runs
    // one by one, so the options that group or judge them are refused.
    if (!stats.wanted && !options.export_format.empty()) {
        return stats.by.empty() && !stats.include_errors && stats.try_limits_path.empty()
                   ? ""
                   : "--by, --include-errors and --try-limits belong to --stats, not --export";
    }
    if (!stats.wanted) {
        if (stats.since_unix_ms || stats.until_unix_ms || !stats.limits_version.empty() ||
            !stats.by.empty() || stats.include_errors || !stats.try_limits_path.empty()) {
            return "--since, --until, --limits-version, --by, --include-errors and --try-limits "
                   "select, group and judge the runs of --stats: give --stats";
        }
        return "";
    }
    // --json, --html, --station, --part and --lot are left out of this test because --stats
    // accepts them.
    if (options.list || run.wanted() || run.from_record() || !options.history_serial.empty() ||
        options.store_sync || options.store_status || !options.log_path.empty() ||
        !run.junit_path.empty() || run.limits.any() || !run.limits_path.empty() ||
        run.no_limit_set || !run.serial.empty() || !run.operator_name.empty() || run.wait_s ||
        options.slot || options.store_readings) {
        return "--stats runs no test: it takes only --store, --since, --until, --station, "
               "--part, --lot, --limits-version, --by, --include-errors, --try-limits, --json and "
               "--html";
    }
    if (run.html_path == "-" && options.json) {
        return "--html - writes the page to standard output, which --json wants too";
    }
    // Checked only when both ends are given, as one alone leaves the other side open. Equal times
    // are refused as well.
    if (stats.since_unix_ms && stats.until_unix_ms &&
        *stats.since_unix_ms >= *stats.until_unix_ms) {
        return "--since is after --until: no run could be selected";
    }
    return "";
}

// --export reads the store and runs no test; it takes the selection of --stats.
std::string export_conflict(const ProgramOptions& options) {
    const RunOptions& run = options.run;
    // Without --export there is one thing to refuse here: a file named for an export that was not
    // asked for.
    if (options.export_format.empty()) {
        return options.export_path.empty()
                   ? ""
                   : "--export-to names the file of --export: give --export";
    }
    // stats_conflict lets this pair through, so it is caught here, which is why option_conflict
    // calls both functions before it returns for either command.
    if (options.stats.wanted) {
        return "--stats and --export are two commands: give one of them";
    }
    // Stricter than the list for --stats: --json and --html are refused too, as the form of the
    // output comes from --export itself.
    if (options.list || run.wanted() || run.from_record() || !options.history_serial.empty() ||
        options.store_sync || options.store_status || !options.log_path.empty() ||
        !run.junit_path.empty() || !run.html_path.empty() || options.json || run.limits.any() ||
        !run.limits_path.empty() || run.no_limit_set || !run.serial.empty() ||
        !run.operator_name.empty() || run.wait_s || options.slot || options.store_readings) {
        return "--export runs no test: it takes only --store, --since, --until, --station, "
               "--part, --lot, --limits-version and --export-to";
    }
    // The same test as in stats_conflict, needed again because that function returns before its
    // own when --export is given without --stats.
    const StatsOptions& stats = options.stats;
    if (stats.since_unix_ms && stats.until_unix_ms &&
        *stats.since_unix_ms >= *stats.until_unix_ms) {
        return "--since is after --until: no run could be selected";
    }
    return "";
}

// Text from the command line goes through printable() before it is put into a message.
std::string quoted(std::string_view text) {
    return "'" + printable(text) + "'";
}

// A check's band fits when it lies inside its limit (band_inside). The message names both
// options, empty when it fits.
std::string band_outside_limit(const CheckRow& check, const CheckLimits& given) {
    if (!given.band) {
        return "";
    }
    const std::string warn_option = std::string("--warn-") + check.name;
    const std::string limit_option = std::string("--expect-") + check.name;
    // A band without its limit is refused, because it marks what lies near a bound that does not
    // exist.
    if (!given.limit) {
        return warn_option + " marks readings close to a limit: give " + limit_option + " too";
    }
    if (band_inside(*given.band, *given.limit)) {
        return "";
    }
    // A span is given as its counts, a range as LO:HI.
    const auto as_given = [&](const RangeLimit& range) {
        // A span is shown by its upper text alone, since the user typed one number: a band of 12
        // against a limit of 10 is shown as '12' and '10', not as LO:HI.
        return check.form == LimitForm::Span ? range.hi_text : range_text(range);
    };
    return warn_option + ": " + quoted(as_given(*given.band)) + " is not inside " + limit_option +
           " " + quoted(as_given(*given.limit));
}

}  // namespace

// Checks the options of a run among themselves. False comes with a message in error; on true,
// error is left as it was, which lets option_conflict go by the string alone.
bool check_run_options(const RunOptions& options, std::string& error) {
    if (options.samples && options.duration_s) {
        error = "give only one of --samples and --duration";
        return false;
    }
    if (options.from_record() && options.wanted()) {
        error = "--from-record draws a record, it runs no test: give no --samples or --duration";
        return false;
    }
    const RunLimits& limits = options.limits;
    // The bands are checked before the return for unattended runs below, so a band that does not
    // fit is reported whether or not a run was asked for.
    for (const CheckRow& check : user_checks()) {
        if (const std::string misfit = band_outside_limit(check, check_limits(check, limits));
            !misfit.empty()) {
            error = misfit;
            return false;
        }
    }
    // From here on neither a run nor a record was asked for, so an option that needs one has
    // nothing to act on.
    if (options.wanted() || options.from_record()) {
        return true;
    }
    // The first option given that only an unattended run takes: a limit, then the others.
    std::string lonely;
    // Looking at the limit is enough: a band without one was refused by the loop above.
    for (const CheckRow& check : user_checks()) {
        if (lonely.empty() && check_limits(check, limits).limit) {
            lonely = std::string("--expect-") + check.name;
        }
    }
    // The order decides which option the message names: with --lot and --serial both given, it is
    // --serial. --limits stands for a file or for none, hence its two conditions.
    const std::pair<bool, const char*> others[] = {
        {!options.junit_path.empty(), "--junit"},
        {!options.serial.empty(), "--serial"},
        {!options.operator_name.empty(), "--operator"},
        {!options.station.empty(), "--station"},
        {!options.part.empty(), "--part"},
        {!options.lot.empty(), "--lot"},
        {options.wait_s.has_value(), "--wait"},
        {!options.html_path.empty(), "--html"},
        {!options.limits_path.empty() || options.no_limit_set, "--limits"}};
    for (const auto& [given, option] : others) {
        if (lonely.empty() && given) {
            lonely = option;
        }
    }
    if (!lonely.empty()) {
        error =
            lonely + " belongs to an unattended run: give --samples, --duration or --from-record";
        return false;
    }
    return true;
}

// The message for the first conflict, or an empty string. The commands that read the store are
// settled first, since each has its own list of what it takes, and the general rules apply to what
// remains.
std::string option_conflict(const ProgramOptions& options,
                            const std::vector<OutputName>& other_outputs) {
    std::string error = stats_conflict(options);
    if (error.empty()) {
        error = export_conflict(options);
    }
    // Returns for --stats and --export even without an error: the rules below would refuse options
    // they accept, such as --store without a run.
    if (!error.empty() || options.stats.wanted || !options.export_format.empty()) {
        return error;
    }
    error = store_conflict(options);
    // The same for --history and the two upkeep commands: check_run_options, for one, would refuse
    // the --part that --history takes.
    if (!error.empty() || !options.history_serial.empty() || options.store_sync ||
        options.store_status) {
        return error;
    }
    error = list_conflict(options, other_outputs);
    if (error.empty()) {
        error = stdout_conflict(options);
    }
    // A limit set is taken whole, so the run is judged either by the file's limits or by the
    // command line's, not by a mixture.
    if (error.empty() && !options.run.limits_path.empty() && options.run.limits.any()) {
        error = "--limits gives the run's limits: give no --expect-* or --warn-* with it";
    }
    if (error.empty()) {
        // The returned bool is not needed: error is empty on entry and is filled exactly when the
        // check fails.
        check_run_options(options.run, error);
    }
    return error;
}

std::string station_set_conflict(const RunOptions& run, const std::string& config_path) {
    // There is a conflict only when both are present: limits from the command line and a named
    // limit set. With either one missing, the other stands alone.
    if (!run.limits.any() || !run.file_limits.set) {
        return "";
    }
    // The id, the version and the path of the configuration come from outside the program, so they
    // are made printable before they are shown.
    return "--expect-* and --warn-* are refused while the limit set '" +
           printable(run.file_limits.set->id) + "' version " +
           printable(run.file_limits.set->version) + " named in " + printable(config_path) +
           " is in force; give --limits none to judge the run by the command line's limits "
           "alone (an engineering run)";
}

}  // namespace adda
