// adda_test: the card test program on this PC, through libpci and the card's sysfs I/O
// resource file (x86 port I/O where that is all there is).

#include <cstdio>
#include <memory>

#include "adda_test/adda_test.h"
#include "platform/bios.h"
#include "platform/delay.h"
#include "platform/linux/card_ports.h"
#include "platform/linux/libpci_bus.h"
#include "platform/linux/monotonic_clock.h"
#include "platform/linux/terminal.h"
#include "platform/pci_bios.h"
#include "platform/port.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        std::fprintf(stderr, "adda_test: takes no options ('%s' given); see adda_test(1)\n",
                     argv[1]);
        return 2;
    }
    // A machine whose bus libpci cannot reach has, to this program, no PCI BIOS.
    std::unique_ptr<LibpciBus> bus = LibpciBus::open_system();
    std::unique_ptr<PciBios> bios;
    if (bus) {
        bios = std::make_unique<PciBios>(*bus);
        install_bios_service(bios.get());
    }
    MonotonicClock clock;
    install_clock(&clock);
    CardPorts ports;
    install_port_io(&ports);

    run_on_terminal(mainmenu);
    return 0;
}
