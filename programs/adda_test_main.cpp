// SPDX-License-Identifier: GPL-2.0-or-later
// adda_test: the card test program on this PC, through libpci and the card's sysfs I/O
// resource file (x86 port I/O where that is all there is).

#include <cstdio>
#include <memory>
#include <string>

#include "adda_test/adda_test.h"
#include "backends/linux/exit_status.h"
#include "backends/linux/libpci_bus.h"
#include "backends/linux/linux_card_ports.h"
#include "backends/linux/monotonic_clock.h"
#include "backends/linux/printable.h"
#include "backends/linux/program_name.h"
#include "backends/linux/standard_descriptors.h"
#include "backends/linux/terminal.h"
#include "emulation/pci_bios.h"
#include "emulation/pci_slot.h"
#include "programs/program_options.h"
#include "services/bios.h"
#include "services/pc.h"
#include "services/port_io.h"
#include "services/reading_log.h"
#include "unattended/run_program.h"

int main(int argc, char** argv) {
    using namespace adda;
    set_program_name("adda_test");
    open_missing_standard_descriptors();
    ProgramOptions options;
    OptionTable table;
    add_program_options(table, options);
    std::string error;
    if (!table.parse(argc, argv, error)) {
        std::fprintf(stderr, "%s: %s\n", program_name(), printable(error).c_str());
        return exit_status::kMisuse;
    }
    const Start start = start_program(
        options, help_text("adda_test",
                           "Finds the PCI-12 bit AD/DA card on the PCI bus, shows its I/O base and "
                           "interrupt\nline, and runs the humidity sensor loopback test.\n",
                           table));
    if (start.exit_status) {
        return *start.exit_status;
    }

    // A machine whose bus libpci cannot reach has, to this program, no PCI BIOS. With -s the
    // BIOS sees only the functions the slot matches, in the slot's domain.
    const unsigned domain =
        options.slot && options.slot->domain >= 0 ? static_cast<unsigned>(options.slot->domain) : 0;
    std::unique_ptr<LibpciBus> bus = LibpciBus::open_system(domain);
    std::unique_ptr<SlotFilteredBus> filtered;
    std::unique_ptr<PciBios> bios;
    if (bus) {
        PciBus* seen = bus.get();
        if (options.slot) {
            filtered = std::make_unique<SlotFilteredBus>(*bus, domain, *options.slot);
            seen = filtered.get();
        }
        bios = std::make_unique<PciBios>(*seen);
    }
    MonotonicClock clock;
    LinuxCardPorts ports;
    if (options.run.wanted()) {
        // No terminal session: nothing is drawn and no key is read.
        NoScreen no_screen(clock);
        install_pc({bios.get(), &no_screen, &ports, start.log.get()});
        RunSetup setup;
        setup.program = "adda_test";
        setup.version = kPackageVersion;
        setup.options = options.run;
        setup.clock = &clock;
        setup.card_slot = [&bios, domain] {
            const std::optional<PciLocation> where = bios->last_read();
            return where ? slot_name(domain, where->bus, where->device, where->function)
                         : std::string("unknown");
        };
        return run_program(setup, RunOutput{options.json, options.log_path == "-"});
    }
    TerminalSession terminal(clock);
    install_pc({bios.get(), &terminal.console(), &ports, start.log.get()});
    mainmenu();
    // The menu ends without a card only after the not-found line.
    return ioport == 0 ? exit_status::kNoCard : exit_status::kPassed;
}
