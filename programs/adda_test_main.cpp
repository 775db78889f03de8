// SPDX-License-Identifier: GPL-2.0-or-later
// adda_test: the card test program on this PC, through libpci and the card's sysfs I/O
// resource file (x86 port I/O where that is all there is).

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "adda_test/adda_test.h"
#include "emulation/pci_bios.h"
#include "emulation/pci_domains.h"
#include "emulation/pci_slot.h"
#include "formats/printable.h"
#include "host/monotonic_clock.h"
#include "host/output_file.h"
#include "host/privilege.h"
#include "host/program_name.h"
#include "host/standard_descriptors.h"
#include "pc/linux/card_lock.h"
#include "pc/linux/card_route.h"
#include "pc/linux/libpci_bus.h"
#include "pc/linux/linux_card_ports.h"
#include "pci/pci_card.h"
#include "programs/batch_run.h"
#include "programs/card_list.h"
#include "programs/machine_list.h"
#include "programs/panel_run.h"
#include "programs/program_options.h"
#include "programs/program_run.h"
#include "programs/unattended_program.h"
#include "services/bios.h"
#include "services/exit_status.h"
#include "services/pc.h"
#include "services/port_io.h"
#include "services/reading_log.h"
#include "store/postgres_target.h"

int main(int argc, char** argv) {
    using namespace adda;
    set_program_name("adda_test");
    // Before anything is opened: no setuid or setgid copy, no new privileges, and no
    // capability effective; CAP_SYS_RAWIO stays permitted for the x86 port fallback only.
    if (const int status = secure_process_start(true); status >= 0) {
        return status;
    }
    open_missing_standard_descriptors();
    use_locale_character_set();
    ignore_file_size_signal();
    ProgramOptions options;
    OptionTable table;
    add_program_options(table, options);
    options.command.assign(argv, argv + argc);
    std::string error;
    // Past a bad option too: the reports it names are not left to stand for this run.
    const bool parsed = table.parse(argc, argv, error, OptionTable::AfterBad::TakeTheRest);
    // Any local user reads the command line: a server's password goes from it at once, before
    // any process is made that would show it too.
    blank_target_secrets(argc, argv);
    if (!parsed || !(options.panel ? take_panel_options(options, error)
                                   : check_batch_options(options, error))) {
        print_error_line(error);
        return refuse_command_line(options);
    }
    if (const std::optional<int> status = prepare_panel(options)) {
        return *status;
    }
    // An unattended run's signals are its own before anything is written: the record's header
    // on a stdout that blocks is given up by a stop like any later write. The panel's are its
    // own, and each card's process takes the run's.
    if ((options.run.wanted() || options.run.from_record()) && !options.panel) {
        catch_run_signals();
    }
    const Start start = start_program(
        options, help_text("adda_test",
                           "Finds the PCI-12 bit AD/DA card on the PCI bus, shows its I/O base and "
                           "interrupt\nline, and runs the humidity sensor loopback test.\n",
                           table));
    if (start.exit_status == exit_status::kMisuse) {
        return refuse_command_line(options);
    }
    if (start.exit_status) {
        return start.failure.empty() || !options.run.wanted()
                   ? *start.exit_status
                   : end_run_before_start(options, start.failure, CardKind::Real);
    }
    if (options.list) {
        std::vector<std::string> notes;
        const std::vector<ListedCard> cards =
            list_machine_cards(ListingSystem{}, options.slot, notes);
        return print_card_list(
            notes, cards, options.json,
            ListPlace{"under " + ListingSystem{}.devices_root, options.slot.has_value()});
    }

    if (batch_wanted(options) || options.panel) {
        const auto cards_in = [](const std::optional<PciSlot>& slot) {
            std::vector<std::string> notes;
            std::vector<std::string> found;
            for (const ListedCard& card : list_machine_cards(ListingSystem{}, slot, notes)) {
                found.push_back(card.slot);
            }
            return found;
        };
        // Each card in a process of its own; this one goes on as the card's, with its slot.
        if (const std::optional<int> status =
                options.panel ? start_panel(options, cards_in, CardKind::Real)
                              : start_batch(options, cards_in, CardKind::Real)) {
            return *status;
        }
    }

    // A machine whose bus libpci cannot reach has, to this program, no PCI BIOS, and so no card
    // and no register to reach: nothing is kept for the port fallback. A BIOS's device
    // addresses reach one domain; it is the domain of the first card the slot matches (every
    // card without -s), in (domain, bus, device, function) order, and with -s the BIOS sees
    // only the functions the slot matches.
    // A record is drawn with no card: the bus is not looked at.
    std::unique_ptr<LibpciBus> bus = options.run.from_record() ? nullptr : LibpciBus::open_system();
    std::unique_ptr<SlotFilteredBus> filtered;
    std::unique_ptr<PciBios> bios;
    if (bus) {
        show_card_domain(*bus, options.slot, CARD_VENDOR_ID, CARD_DEVICE_ID);
        PciBus* seen = bus.get();
        if (options.slot) {
            filtered = std::make_unique<SlotFilteredBus>(*bus, bus->shown_domain(), *options.slot);
            seen = filtered.get();
        }
        bios = std::make_unique<PciBios>(*seen);
    } else if (const int err = drop_all_capabilities(); err != 0) {
        const std::string line = error_line(
            std::string("cannot give up the process's capabilities (") + std::strerror(err) + ")");
        std::fprintf(stderr, "%s\n", line.c_str());
        return options.run.wanted() ? end_run_before_start(options, line, CardKind::Real)
                                    : exit_status::kNoAccess;
    }
    // A run may wait for a card another program holds (--wait); the menu never does. A signal
    // that stops the run ends the wait too, and the run's time begins once the card is held.
    set_card_wait(LockWait{options.run.wait_s.value_or(0.0), run_stop_signal});
    set_card_held(run_card_held);
    MonotonicClock clock;
    // The route learns the card's slot and BAR from what the last discovery handed over, in the
    // domain the BIOS shows. What is in that slot now, it checks itself.
    const auto found = [&bus]() -> std::optional<DiscoveredCard> {
        std::uint16_t pciaddr = 0;
        std::int16_t bar = -1;
        if (!bus || LastPCICardFound(&pciaddr, &bar) != 0) {
            return std::nullopt;
        }
        return DiscoveredCard{
            PciAddress{bus->shown_domain(), PciLocation::of_bios_address(pciaddr)},
            bar >= 0 ? std::optional<unsigned>(static_cast<unsigned>(bar)) : std::nullopt,
            CARD_VENDOR_ID, CARD_DEVICE_ID};
    };
    LinuxCardPorts ports(found);
    // The slot the last discovery found the card in, as the register route learns it.
    const auto card_slot = [found] {
        const std::optional<DiscoveredCard> card = found();
        return card ? slot_name(card->slot) : std::string("unknown");
    };
    if (start.log) {
        start.log->name_source(card_slot, options.run.serial, false);
    }
    return run_menu_or_unattended(options, {bios.get(), nullptr, &ports, start.log.get()}, clock,
                                  card_slot, CardKind::Real);
}
