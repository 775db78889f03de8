// SPDX-License-Identifier: GPL-2.0-or-later
// The options both programs share (-s, --log, --help, --version) and what a main does with them
// before anything is drawn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulation/pci_slot.h"
#include "host/csv_reading_log.h"
#include "host/output_file.h"
#include "line/line_stats.h"
#include "programs/option_table.h"
#include "services/reading_log.h"
#include "store/store_config.h"
#include "unattended/run_options.h"

namespace adda {

inline constexpr const char* kPackageVersion = ADDA_VERSION;

struct ProgramOptions {
    std::optional<PciSlot> slot;
    std::string slot_text;  // -s as typed, for the line that says it matched no card
    // Every -s as typed, in order: more than one tests every card they match at once.
    std::vector<std::string> slot_texts;
    bool all_cards = false;  // --all-cards: every card on the bus at once
    bool panel = false;      // --panel: the operator's panel over the cards
    // Each card's unit in a batch: --serial SLOT=SN, and the file of --serials.
    std::vector<std::string> serial_texts;
    std::string serials_path;
    // --stream: each reading as a JSON line on stream_fd (standard output, or the batch's).
    bool stream = false;
    int stream_fd = 1;
    // The batch a card's run belongs to, kept with its row in the store; empty alone.
    std::string batch_id;
    // The key of the run's row, made before the run (the panel names a unit's reports after
    // it); empty: the store makes one.
    std::string run_uuid;
    // What the station's configuration file gives the operator's panel (--panel).
    StoreConfig panel_config;
    // In a card's process of a batch: where it tells the batch its row and its readings as
    // they come (BatchCardReport), so that the batch can end them when the card cannot; -1 alone.
    int batch_report_fd = -1;
    // In a card's process of a batch: its number among the batch's cards, from 0. Its JUnit
    // report is then its testsuite of the batch's (junit_suite), which the batch takes as it is.
    std::optional<std::size_t> batch_index;
    std::string log_path;
    RunOptions run;     // --samples or --duration: an unattended run
    bool json = false;  // machine-readable output: a run's summary, --list's cards
    bool list = false;  // --list: print every card and end, instead of the menu
    bool help = false;
    bool version = false;
    std::vector<std::string> command;  // the argument vector, for a run's results
    // The results store (--store): a SQLite file; empty: the run is kept nowhere.
    std::string store_target;
    std::string history_serial;  // --history: list this unit's runs in the store and end
    // A server's runs are committed to this station's SQLite outbox first.
    std::string outbox_path;
    bool store_readings = false;    // --store-readings: the run's readings in the store too
    bool store_sync = false;        // --store-sync: forward what waits in the outbox and end
    bool store_status = false;      // --store-status: say how many runs wait and why, and end
    std::string check_limits_path;  // --check-limits: check this limit set's file and end
    StatsOptions stats;             // --stats: the line's yield and capability from the store
    // --export FORMAT ("csv" or "jsonl"): the runs --stats would select, to standard output or
    // to the file of --export-to ("-": standard output).
    std::string export_format;
    std::string export_path;
};

// Adds the shared options to table; their values go to options, which must outlive the table's
// parse. An option both programs take is one row here.
void add_program_options(OptionTable& table, ProgramOptions& options);

// The --help text: the usage line and description, the options' lines, then the notes, where
// to report bugs and the line that names the manual (the installed page, or the one the build
// made).
std::string help_text(const char* program, const std::string& description, const OptionTable& table,
                      const std::string& notes = "");

// What --version prints, as GNU tools do: "adda_test_sim 1.1.0", the copyright, the licence and
// the no-warranty line.
std::string version_text(const char* program);

// Writes text to stdout, waiting for a non-blocking one that is full for now; false when it
// could not be written whole (a closed output, a failed write), after a line on stderr.
bool print_out(const std::string& text);

// What the shared options decide before anything is drawn: either the program ends at once with
// exit_status (after --help or --version, run options that do not fit together, or a --log
// file that cannot be opened, with its one line on stderr, which begins with program_name()), or
// it goes on with log (null without --log). In an unattended run, "--log -" is standard output.
// --log, --junit and the program's other outputs (the simulator's --trace) that name one file
// end it with status 2 before anything is opened.
struct Start {
    std::optional<int> exit_status;
    // The record; the main names its source (CsvReadingLog::name_source) once it has chosen
    // the card's backends.
    std::unique_ptr<CsvReadingLog> log;
    // The line of an unattended run that ends with status 4 before it begins (its record
    // cannot be opened), for its final reports; empty otherwise.
    std::string failure;
};
// A run of a card and --history take the store's target from the environment or the
// configuration file when --store gives none (options.store_target is filled in); a
// configuration file that cannot be read or understood ends the program (status 4 or 2).
Start start_program(ProgramOptions& options, const std::string& help,
                    const std::vector<OutputName>& other_outputs = {});

// The files the options name for writing: --log (not "-"), --junit, then other_outputs.
std::vector<OutputName> output_names(const ProgramOptions& options,
                                     const std::vector<OutputName>& other_outputs);

}  // namespace adda
