// SPDX-License-Identifier: GPL-2.0-or-later
// Choosing PCI functions by slot, as lspci's and setpci's -s do.
#pragma once

#include <cstdint>
#include <string>

#include "emulation/pci_bus.h"

namespace adda {

// [[[[DOMAIN]:]BUS]:][DEVICE][.[FUNC]], hexadecimal; a field left out or given as * matches
// anything (-1 here). "1:5" is bus 1 device 5, "2:" is bus 2, ".1" function 1 anywhere; a
// domain needs all four fields. As with lspci, a slot without a domain matches every domain,
// and a domain may be as wide as 32 bits (VMD domains begin at 10000).
struct PciSlot {
    std::int64_t domain = -1;
    int bus = -1;
    int device = -1;
    int function = -1;

    bool matches_domain(std::uint32_t in_domain) const {
        return domain < 0 || domain == static_cast<std::int64_t>(in_domain);
    }
    // A function of the given domain.
    bool matches(std::uint32_t in_domain, const PciLocation& where) const {
        return matches_domain(in_domain) && (bus < 0 || bus == where.bus) &&
               (device < 0 || device == where.device) &&
               (function < 0 || function == where.function);
    }
};

// False, with a one-line message that names the bad value in error, when text is not a slot.
bool parse_pci_slot(const std::string& text, PciSlot& slot, std::string& error);

// A bus of one domain that shows only the functions a slot matches.
class SlotFilteredBus : public PciBus {
  public:
    SlotFilteredBus(PciBus& bus, unsigned domain, const PciSlot& slot)
        : bus_(bus), domain_(domain), slot_(slot) {}
    std::vector<PciLocation> functions() override;
    bool read_config(const PciLocation& where, unsigned offset, unsigned len,
                     std::uint32_t& value) override;

  private:
    PciBus& bus_;
    unsigned domain_;
    PciSlot slot_;
};

// A PCI function with its domain, as sysfs and lspci name it.
struct PciAddress {
    std::uint32_t domain = 0;
    PciLocation where;
    friend bool operator==(const PciAddress&, const PciAddress&) = default;
};

// "0000:01:04.0": the name of the function's folder under /sys/bus/pci/devices.
std::string slot_name(const PciAddress& slot);

// A function's folder name as the kernel writes it, DDDD:BB:DD.F (the domain may be wider
// than four digits); false for anything else.
bool parse_slot_name(const char* name, PciAddress& slot);

}  // namespace adda
