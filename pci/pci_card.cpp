// SPDX-License-Identifier: GPL-2.0-or-later
#include "pci/pci_card.h"

#include "services/bios.h"

namespace {

// Each wrapper issues one PCI BIOS function through its own block. AH = 0 is success and nothing
// else decides it: the carry flag and the value int86 returns are not looked at.

constexpr int kPciBiosInterrupt = 0x1A;

std::int16_t IsPCIPresent() {
    REGS regs{};
    regs.x.ax = 0xB101;
    int86(kPciBiosInterrupt, &regs, &regs);
    return regs.h.ah == 0 ? 1 : 0;
}

std::uint16_t FindPCIDevice(std::uint16_t deviceID) {
    REGS regs{};
    regs.x.ax = 0xB102;
    regs.x.cx = deviceID;
    regs.x.dx = CARD_VENDOR_ID;
    regs.x.si = 0;
    int86(kPciBiosInterrupt, &regs, &regs);
    return regs.h.ah == 0 ? regs.x.bx : 0;
}

// Of the same set, though discovery does not use it; CX alone carries no base class.
[[maybe_unused]] std::uint16_t FindPCIClassCode(std::uint16_t classCode) {
    REGS regs{};
    regs.x.ax = 0xB103;
    regs.x.cx = classCode;
    regs.x.si = 0;
    int86(kPciBiosInterrupt, &regs, &regs);
    return regs.h.ah == 0 ? regs.x.bx : 0;
}

std::uint8_t ReadPCIConfigByte(std::uint16_t pciaddr, std::int16_t index) {
    REGS regs{};
    regs.x.ax = 0xB108;
    regs.x.bx = pciaddr;
    regs.x.di = static_cast<std::uint16_t>(index);
    int86(kPciBiosInterrupt, &regs, &regs);
    return regs.h.ah == 0 ? regs.h.cl : 0;
}

[[maybe_unused]] std::uint16_t ReadPCIConfigWord(std::uint16_t pciaddr, std::int16_t index) {
    REGS regs{};
    regs.x.ax = 0xB109;
    regs.x.bx = pciaddr;
    regs.x.di = static_cast<std::uint16_t>(index);
    int86(kPciBiosInterrupt, &regs, &regs);
    return regs.h.ah == 0 ? regs.x.cx : 0;
}

// The dword comes back in ECX, of which only CX passes through the block: the result holds bits
// 0 to 15 of the register and 0 above them.
std::uint32_t ReadPCIConfigDWord(std::uint16_t pciaddr, std::int16_t index) {
    REGS regs{};
    regs.x.ax = 0xB10A;
    regs.x.bx = pciaddr;
    regs.x.di = static_cast<std::uint16_t>(index);
    int86(kPciBiosInterrupt, &regs, &regs);
    return regs.h.ah == 0 ? static_cast<std::uint32_t>(regs.x.cx) : 0;
}

// The card the last discovery found, for the parts of the program that reach it afterwards.
struct FoundCard {
    bool found = false;
    std::uint16_t pciaddr = 0;
    std::int16_t bar = -1;
};
FoundCard last_found;

}  // namespace

std::int16_t GetPCICardInfo(std::uint16_t deviceID, std::uint16_t* addr, std::uint16_t* irq) {
    return GetPCICardInfoBar(deviceID, addr, irq, nullptr);
}

std::int16_t GetPCICardInfoBar(std::uint16_t deviceID, std::uint16_t* addr, std::uint16_t* irq,
                               std::int16_t* bar, std::uint16_t* pciaddr_out) {
    if (addr == nullptr) {
        return 1;
    }
    if (IsPCIPresent() == 0) {
        last_found = FoundCard{};
        return 2;
    }
    const std::uint16_t pciaddr = FindPCIDevice(deviceID);
    if (pciaddr == 0) {
        last_found = FoundCard{};
        return 3;
    }
    // Base Address Registers 2 to 5, by the card's one I/O-base rule; the base is stored after
    // every read of the scan.
    const adda::CardIoBase found = adda::card_io_base([&](unsigned n) {
        const std::uint32_t value =
            ReadPCIConfigDWord(pciaddr, static_cast<std::int16_t>(0x10 + 4 * n));
        *addr = adda::io_base_of_bar(value);
        return value;
    });
    *irq = ReadPCIConfigByte(pciaddr, 0x3C);
    last_found = FoundCard{
        true, pciaddr,
        found.bar ? static_cast<std::int16_t>(*found.bar) : static_cast<std::int16_t>(-1)};
    if (bar != nullptr) {
        *bar = last_found.bar;
    }
    if (pciaddr_out != nullptr) {
        *pciaddr_out = pciaddr;
    }
    return 0;
}

std::int16_t LastPCICardFound(std::uint16_t* pciaddr, std::int16_t* bar) {
    if (!last_found.found) {
        return 3;
    }
    if (pciaddr != nullptr) {
        *pciaddr = last_found.pciaddr;
    }
    if (bar != nullptr) {
        *bar = last_found.bar;
    }
    return 0;
}
