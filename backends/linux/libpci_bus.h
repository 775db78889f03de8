// SPDX-License-Identifier: GPL-2.0-or-later
// Configuration space of one PCI domain through libpci, as a PC BIOS would see the bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulation/pci_bus.h"

struct pci_access;
struct pci_dev;

namespace adda {

class LibpciBus : public PciBus {
  public:
    // The machine's own bus, by whatever method libpci finds (sysfs on Linux). Null when libpci
    // cannot reach the bus; that reads as a PC without a PCI BIOS. A PC BIOS reaches domain 0;
    // its 16-bit device address has no room for another, so one other domain is shown instead.
    static std::unique_ptr<LibpciBus> open_system(unsigned domain = 0);
    // The bus of a sysfs tree whose bus/pci folder is at bus_pci (it holds devices/), for tests.
    static std::unique_ptr<LibpciBus> open_sysfs(const std::string& bus_pci, unsigned domain = 0);
    // A bus described by a dump file in lspci -x format, for tests.
    static std::unique_ptr<LibpciBus> open_dump(const std::string& path, unsigned domain = 0);

    ~LibpciBus() override;
    LibpciBus(const LibpciBus&) = delete;
    LibpciBus& operator=(const LibpciBus&) = delete;

    std::vector<PciLocation> functions() override;
    bool read_config(const PciLocation& where, unsigned offset, unsigned len,
                     std::uint32_t& value) override;

  private:
    struct Entry {
        PciLocation where;
        pci_dev* dev = nullptr;
    };
    explicit LibpciBus(pci_access* access) : access_(access) {}
    static std::unique_ptr<LibpciBus> open(unsigned method, const std::string& param,
                                           const std::string& value, unsigned domain);

    pci_access* access_;
    std::vector<Entry> entries_;
};

}  // namespace adda
