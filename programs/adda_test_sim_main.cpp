// SPDX-License-Identifier: GPL-2.0-or-later
// adda_test_sim: the card test program on a simulated PC that carries the card.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "adda_test/adda_test.h"
#include "emulation/pci_bios.h"
#include "emulation/pci_slot.h"
#include "formats/printable.h"
#include "host/monotonic_clock.h"
#include "host/output_file.h"
#include "host/privilege.h"
#include "host/program_name.h"
#include "host/standard_descriptors.h"
#include "host/write_fully.h"
#include "pc/sim/sim_card_register.h"
#include "pc/sim/sim_pc.h"
#include "pci/pci_card.h"
#include "programs/batch_run.h"
#include "programs/card_list.h"
#include "programs/panel_run.h"
#include "programs/program_run.h"
#include "programs/sim_options.h"
#include "programs/unattended_program.h"
#include "services/bios.h"
#include "services/exit_status.h"
#include "services/pc.h"
#include "services/port_io.h"
#include "services/reading_log.h"
#include "services/run_failure.h"
#include "store/postgres_target.h"

namespace {

// The simulated card's register as the options ask: what it answers, its noise, a hang, a
// card gone or busy at a read, and its drift.
void answer_as_asked(adda::SimCardRegister& card, const adda::SimPcOptions& options) {
    using namespace adda;
    if (options.word) {
        card.answer_word(*options.word);
    } else if (options.humidity) {
        card.answer_humidity(*options.humidity);
    } else if (!options.sample_words.empty()) {
        card.answer_words(options.sample_words);
    }
    if (options.noise > 0) {
        card.add_noise(options.noise, options.seed);
    }
    if (options.hang_at) {
        card.hang_at_read(*options.hang_at);
    }
    if (options.gone_at) {
        card.fail_at_read(*options.gone_at, [] {
            throw_run_failure(exit_status::kNoAccess,
                              "reading the card's register failed: the card is gone");
        });
    }
    if (options.busy) {
        card.fail_at_read(0, [] {
            throw_run_failure(exit_status::kCardBusy, "the card is busy: another program holds it");
        });
    }
    if (options.seed_given) {
        card.drift_by_reads(seeded_drift_start_us(options.seed), kDriftReadPeriodUs);
    } else {
        card.drift_with_clock_from(seeded_drift_start_us(options.seed));
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace adda;
    set_program_name("adda_test_sim");
    // Before anything is opened: no setuid or setgid copy, no new privileges, no capability
    // at all (the simulated card needs none).
    if (const int status = secure_process_start(false); status >= 0) {
        return status;
    }
    open_missing_standard_descriptors();
    use_locale_character_set();
    ignore_file_size_signal();
    MonotonicClock clock;
    const std::uint64_t start_us = clock.now_us();

    SimPcOptions options;
    ProgramOptions program;
    program.command.assign(argv, argv + argc);
    std::string error;
    const bool parsed = parse_sim_options(argc, argv, options, program, error);
    // Any local user reads the command line: a server's password goes from it at once, before
    // any process is made that would show it too.
    blank_target_secrets(argc, argv);
    // The trace, and the sample file that no output may replace or remove by any of its names.
    const std::vector<OutputName> trace{{"--trace", options.trace_path},
                                        {"--sample-file", options.sample_path, true}};
    if (!parsed || !(program.panel ? take_panel_options(program, error)
                                   : check_batch_options(program, error))) {
        print_error_line(error);
        return refuse_command_line(program, trace);
    }
    if (const std::optional<int> status = prepare_panel(program)) {
        return *status;
    }
    // An unattended run's signals are its own before anything is written: the record's header
    // on a stdout that blocks is given up by a stop like any later write. The panel's are its
    // own, and each card's process takes the run's.
    if ((program.run.wanted() || program.run.from_record()) && !program.panel) {
        catch_run_signals();
    }
    const Start start = start_program(program, sim_help(), trace);
    if (start.exit_status == exit_status::kMisuse) {
        return refuse_command_line(program, trace);
    }
    if (start.exit_status) {
        return start.failure.empty() || !program.run.wanted()
                   ? *start.exit_status
                   : end_run_before_start(program, start.failure, CardKind::Simulated);
    }
    if (program.list) {
        // A PC without a PCI BIOS is one whose bus cannot be reached: no card to list.
        SimBus listed = make_sim_bus(options);
        return print_card_list(
            {},
            options.bios ? list_simulated_cards(listed, program.slot) : std::vector<ListedCard>{},
            program.json, ListPlace{"on the simulated PCI bus", program.slot.has_value()});
    }

    if (batch_wanted(program) || program.panel) {
        const auto cards_in = [&options](const std::optional<PciSlot>& slot) {
            SimBus listed = make_sim_bus(options);
            std::vector<std::string> found;
            if (options.bios) {
                for (const ListedCard& card : list_simulated_cards(listed, slot)) {
                    found.push_back(card.slot);
                }
            }
            return found;
        };
        // Each card in a process of its own; this one goes on as the card's, with its slot.
        if (const std::optional<int> status =
                program.panel ? start_panel(program, cards_in, CardKind::Simulated)
                              : start_batch(program, cards_in, CardKind::Simulated)) {
            return *status;
        }
        use_card_sensor(options, *program.slot);
    }

    int trace_fd = -1;
    if (!options.trace_path.empty()) {
        struct stat st {};
        trace_fd =
            open_output_file("--trace", options.trace_path, OutputStart::Truncate, st, error);
        if (trace_fd < 0) {
            const std::string line = error_line(error);
            std::fprintf(stderr, "%s\n", line.c_str());
            return program.run.wanted() ? end_run_before_start(program, line, CardKind::Simulated)
                                        : exit_status::kNoAccess;
        }
        // Looked at again now that both are open: a name made by another meanwhile.
        if (error = same_output_file(output_names(program, trace)); !error.empty()) {
            print_error_line(error);
            return refuse_command_line(program, trace);
        }
    }

    // The simulated bus is domain 0; a slot in another domain shows nothing.
    SimBus bus = make_sim_bus(options);
    PciBus* seen = &bus;
    std::unique_ptr<SlotFilteredBus> filtered;
    if (program.slot) {
        filtered = std::make_unique<SlotFilteredBus>(bus, 0, *program.slot);
        seen = filtered.get();
    }
    PciBios bios(*seen);
    SimCardRegister card(sim_card_port(options), clock);
    for (const SimCardResources& extra : sim_extra_card_resources(options)) {
        card.also_answer_at(extra.io_base);
    }
    answer_as_asked(card, options);
    if (trace_fd >= 0) {
        // The trace never loses lines in silence: a write that fails ends the run with its line.
        card.trace_to(
            [trace_fd, path = options.trace_path](std::string_view lines) {
                if (const int err = write_fully(trace_fd, lines); err != 0) {
                    throw_run_failure(exit_status::kNoAccess, "--trace: writing '%s' failed: %s",
                                      path.c_str(), std::strerror(err));
                }
            },
            start_us);
    }
    // The simulated bus is domain 0.
    const auto card_slot = [] {
        std::uint16_t pciaddr = 0;
        return LastPCICardFound(&pciaddr, nullptr) == 0
                   ? slot_name(PciAddress{0, PciLocation::of_bios_address(pciaddr)})
                   : std::string("unknown");
    };
    if (start.log) {
        start.log->name_source(card_slot, program.run.serial, true);
    }
    const int status = run_menu_or_unattended(
        program, {options.bios ? &bios : nullptr, nullptr, &card, start.log.get()}, clock,
        card_slot, CardKind::Simulated);
    if (trace_fd >= 0) {
        close(trace_fd);
    }
    return status;
}
