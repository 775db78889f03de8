// SPDX-License-Identifier: GPL-2.0-or-later
#include "adda_test/adda_test.h"
#include "pci/pci_card.h"
#include "services/console.h"

std::uint16_t ioport = 0;
std::uint16_t irq = 0;
std::uint16_t adbit = 12;

bool findcard() {
    adbit = 12;
    const int r = GetPCICardInfo(CARD_DEVICE_ID, &ioport, &irq);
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
            cprintf("%s\n\r", CARD_NOT_FOUND);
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
