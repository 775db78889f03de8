// SPDX-License-Identifier: GPL-2.0-or-later
// A simulated PCI bus: a table of functions, each with its 256-byte configuration space.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "emulation/pci_bus.h"

namespace adda {

struct SimFunction {
    PciLocation where;
    std::array<std::uint8_t, 256> config{};

    // A type-0 header with the given identifiers and class (base, sub-class, interface).
    static SimFunction make(PciLocation where, std::uint16_t vendor, std::uint16_t device,
                            std::uint32_t class_code);
    void set8(unsigned offset, std::uint8_t value) { config.at(offset) = value; }
    void set16(unsigned offset, std::uint16_t value);
    void set32(unsigned offset, std::uint32_t value);
};

class SimBus : public PciBus {
  public:
    void add(const SimFunction& function);
    SimFunction* find(const PciLocation& where);
    std::vector<PciLocation> functions() override;
    bool read_config(const PciLocation& where, unsigned offset, unsigned len,
                     std::uint32_t& value) override;

  private:
    std::vector<SimFunction> table_;
};

}  // namespace adda
