// SPDX-License-Identifier: GPL-2.0-or-later
#include "services/bios.h"

#include "services/pc.h"

int int86(int intno, REGS* in, REGS* out) {
    REGS regs{};
    regs.x.ax = in->x.ax;
    regs.x.bx = in->x.bx;
    regs.x.cx = in->x.cx;
    regs.x.dx = in->x.dx;
    regs.x.si = in->x.si;
    regs.x.di = in->x.di;
    // Interrupts are entered with the flags as they stand; 0x0202 is what a real-mode program
    // normally runs with (interrupts enabled, the reserved bit 1 set).
    regs.x.flags = 0x0202;
    adda::BiosService* pci_bios_service = adda::pc().bios;
    if (intno == 0x1A && pci_bios_service != nullptr) {
        pci_bios_service->interrupt(regs);
    } else {
        // An empty vector: the registers come back as they went in, with carry set.
        regs.x.flags |= kCarryFlagBit;
    }
    regs.x.cflag = (regs.x.flags & kCarryFlagBit) != 0 ? 1 : 0;
    *out = regs;
    return out->x.ax;
}
