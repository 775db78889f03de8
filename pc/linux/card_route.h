// SPDX-License-Identifier: GPL-2.0-or-later
// Which of the card's own BAR files the register route may open, decided from what the kernel
// lists for the card, and why not when it may not.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "emulation/pci_bus.h"
#include "emulation/pci_slot.h"

namespace adda {

// The flags column of a line of a device's resource file (the kernel's IORESOURCE_*).
inline constexpr std::uint64_t kIoResourceIo = 0x100;
inline constexpr std::uint64_t kIoResourceMem = 0x200;

// One BAR as the kernel lists it: "start end flags" in /sys/bus/pci/devices/<slot>/resource.
// A BAR the kernel did not place reads 0 0 0.
struct KernelBar {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // the last address of the range
    std::uint64_t flags = 0;
};
using KernelBars = std::array<KernelBar, kCardBarCount>;

// The first six lines of a resource file's text; lines that are missing or unreadable read as
// BARs the kernel did not place.
KernelBars parse_kernel_bars(std::string_view table);

// The card's PCI command register, at offset 04h of its configuration space. With bit 0 (I/O
// space) clear the card does not decode its I/O BARs: nothing answers at its ports, every read
// gives FFFFh and every write is lost, which a test would show as readings. A card that the
// firmware never enabled reads so, for example one hot-plugged with no driver to enable it. The
// program only reads configuration space: such a card is refused, with the command that turns
// its decoding on.
inline constexpr unsigned kPciCommandOffset = 0x04;
inline constexpr std::uint16_t kPciCommandIoSpace = 0x0001;

// Why a card whose command register reads command is refused, as one phrase ("the card does
// not decode its I/O ports ..."), and what turns its decoding on, for the card at slot
// (DDDD:BB:DD.F).
std::string io_decoding_off(std::uint16_t command);
std::string io_decoding_fix(const std::string& slot);

// What the platform knows of the card after a discovery: the function whose BARs discovery
// read, the BAR its I/O base came from, and the identifiers it was found by. The register route
// takes nothing else from discovery: what the function is now, and where the kernel placed its
// BARs, it reads from the function's own folder.
struct DiscoveredCard {
    PciAddress slot;
    std::optional<unsigned> bar_read;
    std::uint16_t vendor = 0;
    std::uint16_t device = 0;
};

// What the route does for the register at one port.
struct CardRoute {
    // The BAR whose file the route opens, and the file: devices/<slot>/resourceN. Empty when
    // the route is refused.
    std::optional<unsigned> bar;
    std::string path;
    // The BAR's first port as the kernel lists it: port - start is the register's offset in
    // the file. Only the two bytes of the register at port lie inside the BAR.
    std::uint64_t start = 0;
    // Refused: why, as one phrase to follow the port and the slot, for example "the card's
    // BAR 2 is a memory range" or "the kernel placed the card's BAR 2 at D000, not E000".
    std::string why;
};

// The route to the card's 16-bit register at port, which discovery took from the card's BAR
// bar_read (the BAR whose low word gave the I/O base; nullopt when not known). devices is the
// folder of the function folders (production: /sys/bus/pci/devices), bars the card's lines of
// its resource file.
//
// Only one of the card's own BARs is taken, and only one that the kernel lists as an I/O range
// (IORESOURCE_IO) holding both bytes of the register: bar_read when it does, else the first
// other that does. Whatever the configuration space says, a port that no such BAR of the card
// holds belongs to something else, or to nothing, and is refused. The same rule tells whether
// x86 port I/O may be granted for the port: only when the route is not refused.
CardRoute card_route(const std::string& devices, const PciAddress& card, const KernelBars& bars,
                     std::uint16_t port, std::optional<unsigned> bar_read);

}  // namespace adda
