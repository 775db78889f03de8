// SPDX-License-Identifier: GPL-2.0-or-later
// A machine's PCI functions over several domains, shown to a PC BIOS one domain at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "emulation/pci_bus.h"
#include "emulation/pci_slot.h"

namespace adda {

// A PC BIOS's 16-bit device address (bus, device, function) has no room for a domain, so a bus
// of several domains shows one of them: functions() and read_config() are those of the domain
// shown.
class PciDomains : public PciBus {
  public:
    // Every domain that has a function, ascending.
    virtual std::vector<std::uint32_t> domains() const = 0;
    virtual void show_domain(std::uint32_t domain) = 0;
    virtual std::uint32_t shown_domain() const = 0;
};

// Shows the domain of the first function, in (domain, bus, device, function) order, that the
// slot matches (every function when there is none) and whose vendor and device identifiers
// are the given ones: the card that the BIOS's search by index then finds first. With no such
// function, the lowest domain the slot allows stays shown, and the card is not found in it.
void show_card_domain(PciDomains& bus, const std::optional<PciSlot>& slot, std::uint16_t vendor,
                      std::uint16_t device);

}  // namespace adda
