// SPDX-License-Identifier: GPL-2.0-or-later
// Every card in the machine's sysfs tree, and whether this user can reach each one's register
// now: what --list shows. Nothing here opens a file for writing or touches a port.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulation/pci_slot.h"
#include "pc/linux/access_verdict.h"
#include "pc/linux/card_route.h"
#include "pc/linux/kernel_facts.h"

namespace adda {

// One function with the card's identifiers, as the sysfs tree shows it.
struct CardHeader {
    PciAddress slot;
    // The standard header, which any user may read: identifiers, BARs, Interrupt Line.
    std::array<std::uint8_t, 64> config{};
};

// Every function under root (production: /sys/bus/pci/devices) that the slot, if any, matches
// and whose configuration header carries the card's identifiers, vendor and device, in (domain,
// bus, device, function) order, every domain of it, read through the same bus over libpci that
// the menu's discovery reads (LibpciBus on the tree whose devices/ root is). An entry that is not a
// function's name, or whose header cannot be read, is passed over; one line in notes names each
// such entry that the kernel nonetheless calls a card.
std::vector<CardHeader> find_card_functions(const std::string& root,
                                            const std::optional<PciSlot>& slot,
                                            std::uint16_t vendor, std::uint16_t device,
                                            std::vector<std::string>& notes);

// Where the listing looks, and the parts of the running system it asks; tests replace them.
struct ListingSystem {
    std::string devices_root = "/sys/bus/pci/devices";
    std::string lockdown_path = "/sys/kernel/security/lockdown";
    KernelIoperm (*kernel_ioperm)() = nullptr;  // null: the running kernel's configuration
    bool (*has_cap_sys_rawio)() = nullptr;      // null: this process's capabilities are read
    // Where a card's lock holder is looked for: the kernel's table of locks and every
    // process's descriptors' fdinfo (production: /proc); read, nothing else opened.
    std::string proc_root = "/proc";
};

// The register file that the route would open for this card's I/O base, which discovery took
// from BAR bar_read, and whether this user can open it for reading and writing now.
struct RegisterAccess {
    std::string path;  // empty: none
    AccessVerdict verdict;
};
RegisterAccess register_access(const ListingSystem& system, const CardHeader& card,
                               std::uint16_t io_base, std::optional<unsigned> bar_read);

}  // namespace adda
