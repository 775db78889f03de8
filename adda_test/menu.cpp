// SPDX-License-Identifier: GPL-2.0-or-later
#include <string_view>

#include "adda_test/adda_test.h"
#include "pci/pci_card.h"
#include "services/console.h"

// Holds the card's probed I/O base, interrupt byte and resolution in globals and runs the key menu
// over them. Each pass of the menu probes again before it prints, so the loopback test started
// from that pass drives the same ioport value that was just shown. Without a card the menu writes
// one line and returns without waiting for a key.
std::uint16_t ioport = 0;
std::uint16_t irq = 0;
std::uint16_t adbit = 12;

namespace {
// The not-found line as the menu writes it, in one cputs with its line end.
constexpr char kNotFoundLine[] = "PCI-12 bit AD/DA Test Program: Can not find card!\n\r";
constexpr std::string_view kNotFoundView(kNotFoundLine);
static_assert(kNotFoundView.substr(0, kNotFoundView.size() - 2) == CARD_NOT_FOUND &&
                  kNotFoundView.substr(kNotFoundView.size() - 2) == "\n\r",
              "the menu's not-found line is CARD_NOT_FOUND with the line end");
}  // namespace

bool findcard() {
    adbit = 12;
    const int r = GetPCICardInfo(CARD_DEVICE_ID, &ioport, &irq);
    // Zero is the single no-card value: a failed lookup and a lookup that yields base 0 both
    // return false.
    if (r != 0) {
        ioport = 0;
    }
    return ioport != 0;
}

void mainmenu() {
    int flag = 1;
    while (flag != 0) {
        clrscr();
        if (!findcard()) {
            cputs(kNotFoundLine);
            return;
        }
        cputs("\n\n\n\r");
        cputs("                PCI-12 bit AD/DA CARD Test Program V1.1\n\r");
        cputs("                ==========================================\n\r");
        cprintf("                     PCI %d bit AD/DA card found.\n\r", adbit);
        cprintf("                     I/O Address: %04X   IRQ: %d\n\r", ioport, irq);
        cputs("\n\r");
        cputs("                     (1): Humidity Sensor Loopback test\n\r");
        cputs("                     ESC: EXIT\n\r");
        cputs("                     Choose:");
        signed char ch = 0;
        // Other keys are read and dropped here without a redraw or a new probe.
        do {
            ch = static_cast<signed char>(getch());
        } while (ch != 0x31 && ch != KEY_ESC);
        if (ch == KEY_ESC) {
            flag = 0;
        } else {
            testadloopback();
        }
    }
}
