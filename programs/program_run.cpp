// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/program_run.h"

#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "adda_test/adda_test.h"
#include "cards/card_pipe.h"
#include "formats/printable.h"
#include "host/failure_line.h"
#include "host/program_name.h"
#include "host/reading_stream.h"
#include "host/report_file.h"
#include "host/run_console.h"
#include "host/terminal.h"
#include "keeping/run_keeping.h"
#include "programs/unattended_program.h"
#include "services/exit_status.h"
#include "services/run_failure.h"

namespace adda {

namespace {

// After the not-found line, where -s chose the slot: which slot held no card, and where to see
// the ones there are.
int said_no_card_in_slot(const ProgramOptions& options, int status) {
    // The status passes through untouched, so a caller can wrap its return value in this call; a
    // line is added just for the pair of no card and a slot given by the user.
    if (status == exit_status::kNoCard && options.slot) {
        print_error_line("no card in slot '" + options.slot_text + "'; see " + program_name() +
                         " --list");
    }
    return status;
}

}  // namespace

int end_run_before_start(const ProgramOptions& options, const std::string& line, CardKind kind) {
    RunSetup setup;
    setup.program = program_name();
    setup.version = kPackageVersion;
    setup.options = options.run;
    setup.command = options.command;
    setup.simulated = kind == CardKind::Simulated;
    setup.failed_before_start = line;
    return run_program(setup,
                       RunOutput{options.json, options.log_path == "-", nullptr, std::nullopt});
}

std::optional<int> run_menu(PcServices services, TerminalSession& terminal) {
    // services is this function's own copy, so filling in the console leaves the caller's
    // untouched. install_pc has to come before mainmenu, which takes no arguments and works on
    // what was installed.
    services.console = &terminal.console();
    install_pc(services);
    try {
        mainmenu();
    } catch (const RunFailure& failure) {
        // With no text there is no line to print, so nothing has to be put in order ahead of one;
        // just the status goes back.
        if (failure.text.empty()) {
            return failure.status;
        }
        // The terminal is given back before the line is formed and printed, so the line lands
        // below the menu's screen and not on it. The answer, whether it was raw, is needed by
        // start_failure_line.
        const bool was_raw = terminal.give_back_after_failure();
        const std::string line = start_failure_line(failure, was_raw);
        std::fprintf(stderr, "%s\n", line.c_str());
        return failure.status;
    }
    // An empty result tells the caller that mainmenu returned by itself; the exit status is then
    // worked out from ioport.
    return std::nullopt;
}

int refuse_command_line(const ProgramOptions& options,
                        const std::vector<OutputName>& other_outputs) {
    // other_outputs are merged in, so a report path is also compared with the files of the
    // program's own options.
    const std::vector<OutputName> named = output_names(options, other_outputs);
    for (const OutputName& report : named) {
        const std::string_view option = report.option;
        if ((option != "--junit" && option != "--html") || report.path.empty()) {
            continue;
        }
        bool shared = false;
        for (const OutputName& other : named) {
            const std::string_view other_option = other.option;
            // Another report under the same name does not protect a file; an output of any other
            // option does. With --junit out.xml and --log out.xml, out.xml stays; with --junit
            // out.xml and --html out.xml, it may go.
            if (other_option != "--junit" && other_option != "--html" &&
                !same_output_file({report, other}).empty()) {
                shared = true;
            }
        }
        if (!shared) {
            remove_older_report(report.path);
        }
    }
    return exit_status::kMisuse;
}

int run_menu_or_unattended(const ProgramOptions& options, PcServices services, PollClock& clock,
                           std::function<std::string()> card_slot, CardKind kind) {
    if (options.run.wanted() || options.run.from_record()) {
        NoScreen no_screen(clock);
        services.console = &no_screen;
        // The store is opened before the card is looked at: one that cannot be kept in ends
        // the run before it begins, with its line, and the reports say so.
        std::unique_ptr<RunKeeping> keeping;
        if (!options.store_target.empty() && !options.run.from_record()) {
            std::string error;
            std::unique_ptr<RunStore> store;
            {
                // In a card's process of a batch, the time the store takes is not the card's.
                const CardWait wait(options.batch_report_fd);
                store = open_store({options.store_target, options.outbox_path}, error);
            }
            if (store && options.batch_report_fd >= 0) {
                store = std::make_unique<WaitToldStore>(options.batch_report_fd, std::move(store));
            }
            if (!store) {
                const std::string line = std::string(program_name()) + ": " + printable(error);
                std::fprintf(stderr, "%s\n", line.c_str());
                return end_run_before_start(options, line, kind);
            }
            keeping = std::make_unique<RunKeeping>(std::move(store));
            keeping->set_batch(options.batch_id);
            keeping->set_uuid(options.run_uuid);
            if (options.batch_report_fd >= 0) {
                keeping->on_started([fd = options.batch_report_fd](const StoredRun& run) {
                    BatchCardReport::row_started(fd, run);
                });
            }
            if (options.store_readings) {
                services.readings = keeping->keep_readings(services.readings);
            }
        }
        // In a card's process of a batch, each reading is told to the batch too.
        std::unique_ptr<BatchCardReport> told;
        if (options.batch_report_fd >= 0 && !options.run.from_record()) {
            told = std::make_unique<BatchCardReport>(options.batch_report_fd, services.readings);
            services.readings = told.get();
        }
        // --stream: each reading on its line as it is taken, then to the store and the record.
        std::unique_ptr<ReadingStream> stream;
        if (options.stream && !options.run.from_record()) {
            stream = std::make_unique<ReadingStream>(options.stream_fd, card_slot,
                                                     options.run.serial, services.readings);
            services.readings = stream.get();
        }
        // ...and the time a reader of the stream keeps a card waiting is not the card's.
        std::unique_ptr<WaitToldOutput> stream_wait;
        if (stream && options.batch_report_fd >= 0) {
            stream_wait = std::make_unique<WaitToldOutput>(options.batch_report_fd,
                                                           options.stream_fd, services.readings);
            services.readings = stream_wait.get();
        }
        install_pc(services);
        RunSetup setup;
        setup.program = program_name();
        setup.version = kPackageVersion;
        setup.options = options.run;
        setup.command = options.command;
        setup.clock = &clock;
        setup.card_slot = std::move(card_slot);
        setup.simulated = kind == CardKind::Simulated;
        return said_no_card_in_slot(
            options, run_program(setup, RunOutput{options.json,
                                                  options.log_path == "-" ||
                                                      (options.stream && options.stream_fd == 1),
                                                  keeping.get(), options.batch_index}));
    }
    {
        TerminalSession terminal(clock);
        if (const std::optional<int> status = run_menu(services, terminal)) {
            return *status;
        }
    }
    // The menu ends without a card only after the not-found line; the terminal is given back
    // before the line on stderr.
    return said_no_card_in_slot(options, ioport == 0 ? exit_status::kNoCard : exit_status::kPassed);
}

}  // namespace adda
