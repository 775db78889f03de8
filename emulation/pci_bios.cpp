// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/pci_bios.h"

#include <algorithm>

namespace adda {

namespace {

// The status in AH, and the carry flag set on failure, clear on success, as every PCI BIOS
// function returns.
void set_return_status(REGS& regs, std::uint8_t status) {
    regs.h.ah = status;
    if (status == pcibios::kSuccessful) {
        regs.x.flags = static_cast<std::uint16_t>(regs.x.flags & ~kCarryFlagBit);
    } else {
        regs.x.flags |= kCarryFlagBit;
    }
}

// The SI-th function (counting from 0) for which match() holds, in bus, device, function order.
template <typename Match>
void find(PciBus& bus, REGS& regs, Match match) {
    unsigned index = regs.x.si;
    for (const PciLocation& where : bus.functions()) {
        if (match(where)) {
            if (index == 0) {
                regs.x.bx = where.bios_address();
                set_return_status(regs, pcibios::kSuccessful);
                return;
            }
            --index;
        }
    }
    set_return_status(regs, pcibios::kDeviceNotFound);
}

void read_config(PciBus& bus, REGS& regs, unsigned len) {
    const unsigned offset = regs.x.di;
    if (offset % len != 0 || offset + len > 256) {
        set_return_status(regs, pcibios::kBadRegisterNumber);
        return;
    }
    const PciLocation where = PciLocation::of_bios_address(regs.x.bx);
    std::uint32_t value = 0;
    if (!bus.read_config(where, offset, len, value)) {
        // The 16-bit interface has no better code for a register that cannot be reached.
        set_return_status(regs, pcibios::kBadRegisterNumber);
        return;
    }
    if (len == 1) {
        regs.h.cl = static_cast<std::uint8_t>(value);
    } else {
        // Only the low half of ECX passes through the 16-bit block.
        regs.x.cx = static_cast<std::uint16_t>(value);
    }
    set_return_status(regs, pcibios::kSuccessful);
}

}  // namespace

void PciBios::interrupt(REGS& regs) {
    if (regs.h.ah != pcibios::kFunctionId) {
        // Not a PCI BIOS call; this vector only serves AH = B1h.
        set_return_status(regs, pcibios::kFuncNotSupported);
        return;
    }
    switch (regs.h.al) {
        case 0x01: {  // PCI BIOS present
            std::uint8_t last_bus = 0;
            for (const PciLocation& where : bus_.functions()) {
                last_bus = std::max(last_bus, where.bus);
            }
            regs.h.al = 0x01;    // configuration mechanism #1
            regs.x.bx = 0x0210;  // interface level 2.10
            regs.h.cl = last_bus;
            regs.x.dx = 0x4350;  // low half of the "PCI " signature in EDX
            set_return_status(regs, pcibios::kSuccessful);
            return;
        }
        case 0x02: {  // find PCI device: CX device, DX vendor, SI index
            const std::uint16_t device_id = regs.x.cx;
            const std::uint16_t vendor_id = regs.x.dx;
            if (vendor_id == 0xFFFF) {
                set_return_status(regs, pcibios::kBadVendorId);
                return;
            }
            find(bus_, regs, [&](const PciLocation& where) {
                std::uint32_t ids = 0;
                return bus_.read_config(where, 0x00, 4, ids) &&
                       ids == (static_cast<std::uint32_t>(device_id) << 16 | vendor_id);
            });
            return;
        }
        case 0x03: {  // find PCI class code: only sub-class and interface reach us in CX
            const std::uint16_t low_class = regs.x.cx;
            find(bus_, regs, [&](const PciLocation& where) {
                std::uint32_t class_rev = 0;
                return bus_.read_config(where, 0x08, 4, class_rev) &&
                       static_cast<std::uint16_t>(class_rev >> 8) == low_class;
            });
            return;
        }
        case 0x08: read_config(bus_, regs, 1); return;
        case 0x09: read_config(bus_, regs, 2); return;
        case 0x0A: read_config(bus_, regs, 4); return;
        default: set_return_status(regs, pcibios::kFuncNotSupported); return;
    }
}

}  // namespace adda
