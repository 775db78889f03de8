// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/program_options.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "formats/printable.h"
#include "host/csv_reading_log.h"
#include "host/program_name.h"
#include "host/write_fully.h"
#include "limits/limit_file.h"
#include "programs/export_command.h"
#include "programs/option_conflicts.h"
#include "programs/station_config.h"
#include "programs/stats_command.h"
#include "programs/store_commands.h"
#include "services/exit_status.h"
#include "services/reading_log.h"  // IWYU pragma: keep
#include "store/run_store.h"
#include "store/store_config.h"

namespace adda {

namespace {

// An option that names a file: path takes it; an empty name is refused.
void add_file_option(OptionTable& table, const char* name, const char* value_name, const char* help,
                     std::string& path) {
    // The handler keeps name as a bare pointer and path as a reference, so the name must be a
    // literal or otherwise outlive the table, and the object that holds path must stay where it is
    // until parsing is over.
    table.add(
        {name, 0, value_name, help, [name, &path](const std::string& value, std::string& error) {
             // An empty path means "option not given" in the rest of this file, where each path is
             // tested with empty(). Accepting --log "" would therefore silently drop the log
             // instead of reporting the mistake.
             if (value.empty()) {
                 error = std::string("--") + name + ": needs a file name";
                 return false;
             }
             path = value;
             return true;
         }});
}

// A limit or band of LO:HI (either may be left out).
void add_range_option(OptionTable& table, const char* name, const char* help,
                      std::optional<RangeLimit>& limit) {
    // As in add_file_option, the handler writes through a reference into the caller's options. The
    // optional stays unset until the option is given, so "no limit" and "a limit" can be told
    // apart.
    table.add(
        {name, 0, "LO:HI", help, [name, &limit](const std::string& value, std::string& error) {
             // The value is parsed into a local first, so a refused LO:HI leaves an earlier
             // accepted limit as it was.
             RangeLimit range;
             // The name goes in with its dashes so that the error line can quote the option as the
             // user typed it.
             if (!parse_range_limit((std::string("--") + name).c_str(), value, range, error)) {
                 return false;
             }
             limit = range;
             return true;
         }});
}

// Which card, the record of its readings, and --list.
void add_card_options(OptionTable& table, ProgramOptions& options) {
    // This option has a short form and no long name, which is why the first field is null.
    table.add({nullptr, 's', "[[[[DOMAIN]:]BUS]:][DEVICE][.[FUNC]]",
               "use only the card in this slot (hexadecimal, as lspci -s)",
               [&options](const std::string& value, std::string& error) {
                   PciSlot slot;
                   if (!parse_pci_slot(value, slot, error)) {
                       return false;
                   }
                   // Repeated -s options are kept in two ways: slot and slot_text hold the last
                   // one, slot_texts holds each in the order given. After -s 03:00 -s 04:00, slot
                   // is 04:00 and slot_texts has both, which is what a run over several named
                   // cards needs.
                   options.slot = slot;
                   options.slot_text = value;
                   options.slot_texts.push_back(value);
                   return true;
               }});
    add_file_option(table, "log", "FILE", "append one CSV line per loopback reading to FILE",
                    options.log_path);
    // The flag handlers return the value of the assignment itself: it sets the flag and yields
    // true, which tells the parser that the option was accepted. They ignore both parameters, as a
    // flag has no value and cannot fail.
    table.add({"list", 0, nullptr,
               "list every card: slot, I/O base, IRQ, register file and whether this user can "
               "reach it now (and if not, why and what to do); then exit",
               [&options](const std::string&, std::string&) { return options.list = true; }});
}

// An unattended run's length, and the limits and bands its readings are checked against.
void add_run_limit_options(OptionTable& table, ProgramOptions& options) {
    // The parser gets the whole of options.run, not a single number, and its result decides
    // whether the option is accepted. A run asked for here is later recognised through
    // run.wanted().
    table.add({"samples", 0, "N",
               "unattended run: N passes of the loopback test (1 to 1000000), a summary, and "
               "the verdict as the exit status",
               [&options](const std::string& value, std::string& error) {
                   return parse_run_samples(value, options.run, error);
               }});
    table.add({"duration", 0, "TIME",
               "unattended run: the passes that begin within TIME: seconds (decimal), or a "
               "number with s, m or h (8h), up to 168h",
               [&options](const std::string& value, std::string& error) {
                   return parse_run_duration(value, options.run, error);
               }});
    // This local reference is only a shorthand. The handlers below bind to the members of
    // options.run.limits themselves, so they stay valid after this function returns.
    RunLimits& limits = options.run.limits;
    add_range_option(table, "expect-humidity",
                     "fail a run when a reading's %RH is outside LO to HI (either may be left out)",
                     limits.humidity);
    add_range_option(table, "expect-voltage",
                     "fail a run when a reading's voltage, as shown with five decimals, is "
                     "outside LO to HI",
                     limits.voltage);
    table.add({"expect-noise", 0, "COUNTS",
               "fail a run when its samples span more than COUNTS from min to max",
               [&options](const std::string& value, std::string& error) {
                   return parse_noise_limit(value, options.run.limits, error);
               }});
    add_range_option(table, "warn-humidity",
                     "a run that passes is marginal when a reading's %RH is outside LO to HI, a "
                     "band inside --expect-humidity",
                     limits.warn_humidity);
    add_range_option(table, "warn-voltage",
                     "the same for the voltage, a band inside --expect-voltage",
                     limits.warn_voltage);
    // Unlike --expect-noise, this goes through the general counts parser, which has to be told
    // both the option's name for its error line and the field to fill.
    table.add({"warn-noise", 0, "COUNTS", "the same for the noise, at most --expect-noise",
               [&options](const std::string& value, std::string& error) {
                   return parse_noise_counts("--warn-noise", value, options.run.limits.warn_noise,
                                             error);
               }});
    table.add({"limits", 0, "FILE",
               "check a run against the limit set in FILE (TOML: id, version, part and each "
               "measurement's limits, band and unit) instead of --expect-* and --warn-*; "
               "none: no set, not even the station's (./none for a file of that name)",
               [&options](const std::string& value, std::string& error) {
                   // The empty name is refused here by hand, since this option does more than
                   // store a path and cannot use add_file_option.
                   if (value.empty()) {
                       error = "--limits: needs a file name";
                       return false;
                   }
                   // With "none" three fields change together: the flag keeps take_limit_set from
                   // looking for the station's set, the path is emptied so that no set counts as
                   // chosen, and limits read by an earlier --limits are thrown away. The later
                   // option wins, so --limits a.toml --limits none ends with no set.
                   if (value == "none") {
                       options.run.no_limit_set = true;
                       options.run.limits_path.clear();
                       options.run.file_limits = RunLimits{};
                       return true;
                   }
                   // The file is read while the command line is still being parsed, so a bad file
                   // is reported as a bad option value. The result waits in file_limits, apart
                   // from run.limits where --expect-* and --warn-* write, until take_limit_set has
                   // checked for conflicts and copies it over.
                   if (!read_limit_file(value, options.run.file_limits, error)) {
                       return false;
                   }
                   // The path is recorded after a successful read and not before. take_limit_set
                   // relies on this: a path that is not empty means that file_limits holds a set
                   // it may look into.
                   options.run.limits_path = value;
                   // This undoes an earlier --limits none, so the last --limits on the line
                   // decides.
                   options.run.no_limit_set = false;
                   return true;
               }});
    add_file_option(table, "check-limits", "FILE",
                    "check the limit set in FILE and print it as understood; then exit",
                    options.check_limits_path);
}

// What a run writes (the summary's form, the report, the stream), the units it tests and the
// names every result keeps.
void add_result_options(OptionTable& table, ProgramOptions& options) {
    table.add({"json", 0, nullptr,
               "print a run's summary as one JSON object, or --list's cards or --history's runs as "
               "a JSON array",
               [&options](const std::string&, std::string&) { return options.json = true; }});
    add_file_option(table, "junit", "FILE",
                    "write a run's result to FILE as a JUnit XML report (a started report first, "
                    "replaced at the end; - for stdout)",
                    options.run.junit_path);
    table.add({"serial", 0, "TEXT",
               "the unit under test (1 to 64 printable characters), kept in every result",
               [&options](const std::string& value, std::string& error) {
                   // SLOT=SN names one card's unit in a run of several; alone, the value is
                   // the unit's serial whatever it holds.
                   options.serial_texts.push_back(value);
                   // The text is already in serial_texts by now, and a SLOT=SN value passes
                   // through this check as one whole string, slot included.
                   return parse_run_serial(value, options.run, error);
               }});
    add_file_option(table, "serials", "FILE",
                    "each card's unit in a run of several: one line per card, its slot and its "
                    "serial",
                    options.serials_path);
    table.add({"stream", 0, nullptr,
               "unattended run: each reading as one JSON line on standard output as it is "
               "taken (the summary then goes to standard error)",
               [&options](const std::string&, std::string&) { return options.stream = true; }});
    table.add({"all-cards", 0, nullptr,
               "unattended run: test every card on the bus at once, each on its own",
               [&options](const std::string&, std::string&) { return options.all_cards = true; }});
    table.add({"panel", 0, nullptr,
               "the operator's panel: scan a unit's serial into each card's tile, test every "
               "card at once, a verdict on each tile, then the next set; until ESC",
               [&options](const std::string&, std::string&) { return options.panel = true; }});
    // The inner handler captures value by reference. That reference leads to the field of
    // options.run passed in below, not to this helper's own parameter, so the handler can be
    // called long after the helper has returned. The name is copied as a pointer and must be a
    // literal.
    const auto name_option = [&](const char* name, const char* help, std::string& value) {
        table.add(
            {name, 0, "TEXT", help, [name, &value](const std::string& text, std::string& error) {
                 return parse_run_name((std::string("--") + name).c_str(), text, value, error);
             }});
    };
    name_option("operator", "who runs the test (checked as --serial is), kept in every result",
                options.run.operator_name);
    name_option("station", "the test station (default: the host name), kept in every result",
                options.run.station);
    name_option("part", "the unit's part number, kept in every result", options.run.part);
    name_option("lot", "the unit's lot, kept in every result", options.run.lot);
}

// --stats and the runs it takes.
void add_stats_options(OptionTable& table, ProgramOptions& options) {
    // The options from here to --try-limits fill in options.stats, apart from --export and
    // --export-to. They only record the selection; the work starts in start_program, once the
    // store's target is known.
    table.add(
        {"stats", 0, nullptr,
         "print the line's yields and each measurement's N, mean, sd, min, max, Cpk and "
         "Ppk over the results store's runs; then exit",
         [&options](const std::string&, std::string&) { return options.stats.wanted = true; }});
    table.add({"since", 0, "DAY",
               "--stats: the runs started on DAY (YYYY-MM-DD, UTC) or later, or in the last N "
               "days (Nd: 7d)",
               [&options](const std::string& value, std::string& error) {
                   // The result goes into a local and reaches options.stats once parsing has
                   // succeeded, so a refused value does not leave a half-set bound.
                   std::int64_t ms = 0;
                   // The present time is taken here and handed in because a value such as 7d
                   // counts back from now. It is in milliseconds since the Unix epoch, the unit of
                   // the bound it helps to make.
                   const std::int64_t now_ms =
                       std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
                   if (!parse_stats_since(value, now_ms, ms, error)) {
                       return false;
                   }
                   options.stats.since_unix_ms = ms;
                   return true;
               }});
    table.add({"until", 0, "DAY", "--stats: the runs started on DAY (YYYY-MM-DD, UTC) or before",
               [&options](const std::string& value, std::string& error) {
                   std::int64_t ms = 0;
                   if (!parse_stats_day("--until", value, ms, error)) {
                       return false;
                   }
                   // DAY itself has to be included, so the bound moves on by one day: 24 * 60 * 60
                   // * 1000 = 86400000 ms. For 1970-01-02, which starts at 86400000, the bound
                   // becomes 172800000, the start of 1970-01-03. Days are in UTC, so no day is an
                   // hour longer or shorter for summer time.
                   options.stats.until_unix_ms = ms + 86400000;
                   return true;
               }});
    table.add({"limits-version", 0, "VERSION",
               "--stats: only the runs checked against this version of a limit set",
               [&options](const std::string& value, std::string& error) {
                   // The version is held to the same rules as the other names kept with a run,
                   // such as --station, since it is compared with text stored there.
                   return parse_run_name("--limits-version", value, options.stats.limits_version,
                                         error);
               }});
    table.add({"by", 0, "KEY", "--stats: a group for each day, station, lot, limits or operator",
               [&options](const std::string& value, std::string& error) {
                   return parse_stats_by(value, options.stats.by, error);
               }});
    table.add({"include-errors", 0, nullptr,
               "--stats: take the runs that errored or whose sensor check failed into Cpk, Ppk "
               "and the control charts (left out by default; the yields count them as fails)",
               [&options](const std::string&, std::string&) {
                   return options.stats.include_errors = true;
               }});
    table.add({"export", 0, "FORMAT",
               "write the runs the options of --stats select, with their figures, as csv (a "
               "row per run and figure) or jsonl (a run a line); then exit",
               [&options](const std::string& value, std::string& error) {
                   // The comparison is exact, so "CSV" is refused. The value is echoed through
                   // printable() because it may hold control characters that would otherwise reach
                   // the terminal.
                   if (value != "csv" && value != "jsonl") {
                       error = "--export: '" + printable(value) + "' is not csv or jsonl";
                       return false;
                   }
                   options.export_format = value;
                   return true;
               }});
    // Left empty, the path means standard output, so there is no flag besides it to say where the
    // export goes.
    add_file_option(table, "export-to", "FILE",
                    "--export: write to FILE (put in place whole once written) instead of "
                    "standard output",
                    options.export_path);
    add_file_option(table, "try-limits", "FILE",
                    "--stats: judge the selected runs' figures by the limit set FILE too, and "
                    "show the yield, Cpk, Ppk and verdicts that would change (nothing stored)",
                    options.stats.try_limits_path);
}

// The results store and what is read from it: --history, --stats and its selection.
void add_store_options(OptionTable& table, ProgramOptions& options) {
    table.add({"store", 0, "TARGET",
               "keep a run in the results store TARGET: a SQLite file, or a PostgreSQL "
               "connection string or URI (instead of the configured one)",
               [&options](const std::string& value, std::string& error) {
                   // An empty target stands for "not given on the command line", in which case the
                   // configured store is looked up later, so it cannot be accepted as a value.
                   if (value.empty()) {
                       error = "--store: needs a file name or a connection string";
                       return false;
                   }
                   options.store_target = value;
                   return true;
               }});
    table.add(
        {"store-readings", 0, nullptr,
         "keep a run's readings themselves in the results store too, beside its figures",
         [&options](const std::string&, std::string&) { return options.store_readings = true; }});
    // Like --store-status this sets a flag only. Both are carried out by show_outbox, which
    // start_program calls after take_store_target has settled which store is meant.
    table.add({"store-sync", 0, nullptr,
               "forward the runs that wait in this station's outbox to the results store's "
               "server; then exit",
               [&options](const std::string&, std::string&) { return options.store_sync = true; }});
    table.add(
        {"store-status", 0, nullptr,
         "say how many runs wait in this station's outbox, and why; then exit",
         [&options](const std::string&, std::string&) { return options.store_status = true; }});
    table.add({"history", 0, "SERIAL",
               "list the unit's runs in the results store, oldest first, with their verdicts, "
               "figures and attempts; then exit",
               [&options](const std::string& value, std::string& error) {
                   // The serial doubles as the request: start_program shows the history whenever
                   // history_serial is not empty, so there is no separate flag to keep in step
                   // with it.
                   return parse_run_name("--history", value, options.history_serial, error);
               }});
    add_file_option(table, "html", "FILE",
                    "write a run's result to FILE as a page with its charts (HTML, "
                    "self-contained)",
                    options.run.html_path);
    add_file_option(table, "from-record", "RECORD",
                    "no card: the summary, verdict and reports of the readings in RECORD, a CSV "
                    "record made by --log (- for stdin)",
                    options.run.record_path);
    // The selection options are registered last because they refer to the store that the options
    // above choose.
    add_stats_options(table, options);
}

}  // namespace

// The handlers registered here hold references into options, so that object must outlive the
// table's use and must not be moved or replaced by a copy between this call and the parsing.
void add_program_options(OptionTable& table, ProgramOptions& options) {
    add_card_options(table, options);
    table.add_break();
    add_run_limit_options(table, options);
    add_result_options(table, options);
    add_store_options(table, options);
    table.add({"wait", 0, "SECONDS",
               "when another instance holds the card, wait up to SECONDS (0 to 86400) for it in "
               "a run, instead of ending at once with status 5",
               [&options](const std::string& value, std::string& error) {
                   return parse_card_wait(value, options.run, error);
               }});
    table.add_break();
    // Help and version only set a flag. start_program answers them before it checks for conflicts,
    // so they work beside options that would otherwise be refused together.
    table.add({"help", 'h', nullptr, "show this help and exit",
               [&options](const std::string&, std::string&) { return options.help = true; }});
    table.add({"version", 0, nullptr, "show the version and exit",
               [&options](const std::string&, std::string&) { return options.version = true; }});
}

namespace {

// The exit statuses, one line each, the same for both programs and for a run and the menu.
std::string exit_status_lines() {
    struct Line {
        int status;
        const char* meaning;
    };
    // The numbers come from the exit_status constants, so the help follows a change of value by
    // itself. A new status still needs a line of its own here.
    const Line lines[] = {
        {exit_status::kPassed, "a run that passed, or the user ended the program (ESC)"},
        {exit_status::kLimitFailed, "a run took a reading outside a limit"},
        {exit_status::kMisuse, "a bad option or value (one line on stderr names it)"},
        {exit_status::kNoCard, "no card found (the not-found line)"},
        {exit_status::kNoAccess,
         "the card's register could not be reached, or an output not written"},
        {exit_status::kCardBusy, "another program holds the card"},
    };
    std::string text = "Exit status:\n";
    for (const Line& line : lines) {
        // The columns line up for a status of one digit: two spaces, the digit and seven spaces
        // put the meaning at column 10, just as two spaces, "128+N" and three spaces do in the
        // last line. A status of two digits would push its meaning one column to the right.
        text += "  " + std::to_string(line.status) + "       " + line.meaning + "\n";
    }
    return text + "  128+N   ended by signal N\n";
}

}  // namespace

namespace {

// --check-limits: the set as understood, or the one line of what is wrong in it.
int check_limits(const ProgramOptions& options) {
    const RunOptions& run = options.run;
    // start_program calls this function before option_conflict, so the options that clash with
    // checking a file have to be refused here. run.limits.any() stands for the limits given one by
    // one with --expect-* and --warn-*.
    if (options.list || run.wanted() || run.from_record() || !options.history_serial.empty() ||
        options.store_sync || options.store_status || !run.limits_path.empty() ||
        run.no_limit_set || run.limits.any() || !options.log_path.empty() ||
        !run.junit_path.empty() || !run.html_path.empty() || options.json || options.stats.wanted ||
        !options.export_format.empty()) {
        print_error_line("--check-limits checks a file and runs no test: it takes no other option");
        return exit_status::kMisuse;
    }
    // The set is read into a local, not into options.run, since it is only to be printed and must
    // not become the limits of a run.
    RunLimits limits;
    std::string error;
    if (!read_limit_file(options.check_limits_path, limits, error)) {
        print_error_line(error);
        return exit_status::kMisuse;
    }
    // Failing to write the text is a different outcome from a bad file: the set was understood,
    // but the output could not be delivered, so the status is kNoAccess and not kMisuse.
    return print_out(limit_set_text(limits)) ? exit_status::kPassed : exit_status::kNoAccess;
}

// The limits a run is checked against: the set of --limits, or the one the station's
// configuration file names unless --limits none. While the station's set is in force, limits
// on the command line are refused: dropping the set for them would judge a unit by limits the
// line never chose. Its part number is the run's when --part gives none.
std::optional<int> take_limit_set(ProgramOptions& options) {
    RunOptions& run = options.run;
    // Without a run or a record to judge there is nothing to check against limits. Returning here
    // also means that --history, --stats or the menu is not stopped at this point by a station
    // limit set that cannot be read.
    if (!run.wanted() && !run.from_record()) {
        return std::nullopt;
    }
    // The station's file is consulted only when the command line says nothing about a set. With
    // --limits FILE or --limits none this step is skipped, and so are its errors.
    if (run.limits_path.empty() && !run.no_limit_set) {
        std::string path;
        StoreConfig config;
        // A status here means that the configuration could not be used, and it is passed on as the
        // program's exit status. Otherwise path holds the configuration file's name, which the
        // messages below quote so that the user knows which file to mend.
        if (const auto status = read_station_config(config, path)) {
            return status;
        }
        if (!config.limits.empty()) {
            std::string error;
            // The error is about the limit file, but the user never typed that name, so the
            // message adds the configuration file that named it.
            if (!read_limit_file(config.limits, run.file_limits, error)) {
                print_error_line(error + " (the limit set named in " + printable(path) + ")");
                return exit_status::kMisuse;
            }
            // This has to come before run.limits is replaced at the end of the function. By then
            // the limits given on the command line are overwritten, and a conflict could no longer
            // be seen.
            if (const std::string conflict = station_set_conflict(run, path); !conflict.empty()) {
                print_error_line(conflict);
                return exit_status::kMisuse;
            }
            // From here the station's set is treated exactly like one given with --limits. The
            // recorded path also lets start_program's second call of same_output_file notice an
            // output that would overwrite the set's file.
            run.limits_path = config.limits;
        }
    }
    // With no set from either source, run.limits keeps whatever --expect-* and --warn-* put there.
    if (run.limits_path.empty()) {
        return std::nullopt;
    }
    // Looking into set without a test relies on limits_path being filled only after
    // read_limit_file has succeeded, both in the --limits handler and above. New code that sets
    // the path must keep to that order.
    const std::string& part = run.file_limits.set->part;
    // The parts clash only when both sides name one. A set for part A with --part B is refused,
    // while a set without a part takes a unit of any part, and a run without --part takes the
    // set's part just below.
    if (!part.empty() && !run.part.empty() && part != run.part) {
        print_error_line("--part '" + printable(run.part) + "' is not the part the limit set '" +
                         printable(run.file_limits.set->id) + "' version " +
                         printable(run.file_limits.set->version) + " is for ('" + printable(part) +
                         "')");
        return exit_status::kMisuse;
    }
    if (run.part.empty()) {
        run.part = part;
    }
    // The whole of run.limits is replaced, not merged field by field, so a measurement the set
    // leaves open is not filled in from the command line.
    run.limits = run.file_limits;
    return std::nullopt;
}

}  // namespace

std::string help_text(const char* program, const std::string& description, const OptionTable& table,
                      const std::string& notes) {
    // The package's build names the installed page; any other build, the page it made.
#if ADDA_INSTALLED_MANUAL
    const std::string manual = std::string("man ") + program;
#else
    const std::string manual =
        std::string("man -l ") + ADDA_BUILT_MANUAL_DIR + "/" + program + ".1";
#endif
    std::string manual_line = "The manual: " + manual + "\n";
    // The limit is 80 columns plus the newline. "The manual: " takes 12 characters, so a command
    // of up to 68 stays on the line (12 + 68 + 1 = 81) and one of 69 moves to a line of its own. A
    // longer path is not broken further, so that it can still be copied whole.
    if (manual_line.size() > 81) {
        // A build folder deep down still keeps the help within 80 columns.
        manual_line = "The manual:\n  " + manual + "\n";
    }
    // The file this build reads, under the prefix it was configured with (the package's is in
    // /etc, a build from source's in /usr/local/etc), with no ADDA_TEST_CONFIG in the way.
    const std::string config =
        store_config_path([](const char*) -> const char* { return nullptr; });
    std::string config_lines = "The station's configuration file: " + config + "\n";
    // The same rule of 80 columns plus newline applies here. The label and its space take 34
    // characters, so a path of up to 46 fits beside it.
    if (config_lines.size() > 81) {
        config_lines = "The station's configuration file:\n  " + config + "\n";
    }
    config_lines +=
        std::string("  (") + kConfigVariable + " names another; its keys: adda-test.conf(5))\n";
    // The notes bring their own blank line with them, so a program that passes none does not get
    // two blank lines before the exit statuses.
    return std::string("Usage: ") + program + " [OPTION]...\n" + description + "\n" +
           table.usage() + (notes.empty() ? "" : "\n" + notes) + "\n" + exit_status_lines() + "\n" +
           config_lines + "\nReport bugs to: " + ADDA_BUG_ADDRESS + "\n" + manual_line;
}

std::string version_text(const char* program) {
    return std::string(program) + " " + kPackageVersion + "\nCopyright (C) " + ADDA_COPYRIGHT +
           "\n"
           "License GPL-2.0-or-later <https://gnu.org/licenses/old-licenses/gpl-2.0.html>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

bool print_out(const std::string& text) {
    // Past stdio, whose buffer would give up on a non-blocking stdout that is full for now.
    int err = std::fflush(stdout) == 0 ? 0 : errno;
    // Flushing comes first so that text already printed through stdio appears before this text,
    // which bypasses that buffer. If the flush failed, nothing more is written and its errno is
    // the one reported. Zero means success in both steps.
    if (err == 0) {
        err = write_fully(STDOUT_FILENO, text);
    }
    // The failure is reported on stderr here, so callers only turn the false result into an exit
    // status and need not print a second line.
    if (err != 0) {
        std::fprintf(stderr, "%s: writing to stdout failed: %s\n", program_name(),
                     std::strerror(err));
    }
    return err == 0;
}

std::vector<OutputName> output_names(const ProgramOptions& options,
                                     const std::vector<OutputName>& other_outputs) {
    // Each entry pairs a file name with the option to blame in the error line. For the outputs
    // that may go to standard output, "-" is entered as an empty name, because it is a stream and
    // not a file that another output could overwrite.
    std::vector<OutputName> names{
        {"--log", options.log_path == "-" ? "" : options.log_path},
        {"--junit", options.run.junit_path == "-" ? "" : options.run.junit_path},
        {"--html", options.run.html_path == "-" ? "" : options.run.html_path},
        // A record drawn into a page or report that is the same file, by whatever name, would
        // be lost; so would the results store, its outbox and a limit set's file.
        {"--from-record", options.run.record_path, true},
        {"--store", options.store_target, true},
        {"the store's outbox", options.outbox_path, true},
        {"--limits", options.run.limits_path, true},
        {"--try-limits", options.stats.try_limits_path, true},
        {"--export-to", options.export_path == "-" ? "" : options.export_path}};
    // The files SQLite keeps beside the store's file and the outbox: a report by one of their
    // names would be taken by SQLite as its journal, and deleted.
    const std::string store_file =
        is_server_target(options.store_target) ? "" : options.store_target;
    // The test for an empty name matters: adding a suffix to nothing would give the bare suffix as
    // a file name, and an unrelated output of that name would be taken for a clash. A server
    // target has no local file, so it ends up empty as well.
    names.push_back({"--store", store_file.empty() ? "" : store_file + kStoreEndsSuffix});
    // The outbox gets the same entries as the store, as it is a SQLite file too and may be in use
    // beside a server target, when store_file is empty.
    for (const char* suffix : kSqliteSideSuffixes) {
        names.push_back({"--store", store_file.empty() ? "" : store_file + suffix});
        names.push_back({"the store's outbox",
                         options.outbox_path.empty() ? "" : options.outbox_path + suffix});
    }
    // The caller's own outputs join the same list, so they are compared with the files above as
    // well as with each other.
    names.insert(names.end(), other_outputs.begin(), other_outputs.end());
    return names;
}

Start start_program(ProgramOptions& options, const std::string& help,
                    const std::vector<OutputName>& other_outputs) {
    // An exit_status left empty tells the caller to go on with the program. Each early return
    // below sets it first, so a new branch that ends the program must do so too.
    Start start;
    // The command line is kept in the results: never with a server's password.
    hide_store_password(options.command);
    if (options.help || options.version) {
        const bool written = print_out(options.help ? help : version_text(program_name()));
        // Help that could not be written does not count as success, so a script that saves it to a
        // full disk can see the failure.
        start.exit_status = written ? exit_status::kPassed : exit_status::kNoAccess;
        return start;
    }
    // Checking a file comes before the station's configuration and the store are looked at, so a
    // limit set can be checked on a PC where neither is set up.
    if (!options.check_limits_path.empty()) {
        start.exit_status = check_limits(options);
        return start;
    }
    // The second check runs only if the first found nothing, so the user gets one error line at a
    // time. Both come before any configuration is read and before the log is opened, so a refused
    // command line leaves the files it names untouched.
    std::string error = option_conflict(options, other_outputs);
    if (error.empty()) {
        error = same_output_file(output_names(options, other_outputs));
    }
    if (!error.empty()) {
        print_error_line(error);
        start.exit_status = exit_status::kMisuse;
        return start;
    }
    // The limit set and the store are settled before the second comparison of names, since each
    // may bring in a file that the command line did not mention.
    if (const std::optional<int> status = take_limit_set(options)) {
        start.exit_status = status;
        return start;
    }
    // The commands below read the store that this step settles, so it has to stay ahead of them.
    if (const std::optional<int> status = take_store_target(options)) {
        start.exit_status = status;
        return start;
    }
    // Once more with the store and the limit set the environment or the station's file named.
    if (error = same_output_file(output_names(options, other_outputs)); !error.empty()) {
        print_error_line(error);
        start.exit_status = exit_status::kMisuse;
        return start;
    }
    // These commands end the program and are tried in this order, each returning its own exit
    // status. They stand before the log is opened, so none of them creates or appends to a log
    // file.
    if (!options.history_serial.empty()) {
        start.exit_status = show_history(options);
        return start;
    }
    if (options.store_sync || options.store_status) {
        start.exit_status = show_outbox(options);
        return start;
    }
    if (options.stats.wanted) {
        start.exit_status = show_stats(options);
        return start;
    }
    if (!options.export_format.empty()) {
        start.exit_status = export_runs(options);
        return start;
    }
    // With "-" the log uses the descriptor of standard output directly, under the name "stdout"
    // for its messages, in place of opening a file.
    if (options.run.wanted() && options.log_path == "-") {
        start.log = CsvReadingLog::on_descriptor(STDOUT_FILENO, "stdout", error);
        if (!start.log) {
            // The message is kept in start.failure as well as printed, so the caller still has the
            // reason when the line below is held back after a stop.
            start.failure = std::string(program_name()) + ": " + printable(error);
            // A header given up after a stop is the signal's end, not the output's.
            if (!blocked_writes_given_up()) {
                std::fprintf(stderr, "%s\n", start.failure.c_str());
            }
            start.exit_status = exit_status::kNoAccess;
        }
    } else if (!options.log_path.empty()) {
        // The log is opened here, before any reading is taken, so a path that cannot be written
        // ends the program at the start and not after a long run.
        start.log = CsvReadingLog::open(options.log_path, error);
        if (!start.log) {
            start.failure = std::string(program_name()) + ": " + printable(error);
            // The rule is the same as for standard output: after a stop the line is held back, but
            // the failure text and the exit status are still set.
            if (!blocked_writes_given_up()) {
                std::fprintf(stderr, "%s\n", start.failure.c_str());
            }
            start.exit_status = exit_status::kNoAccess;
        }
    }
    // On the normal path exit_status is empty and log is either open or null, null meaning that no
    // log was asked for. After a failed open, log is null too, but exit_status is set, so the
    // caller should look at that first.
    return start;
}

}  // namespace adda
