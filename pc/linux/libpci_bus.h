// SPDX-License-Identifier: GPL-2.0-or-later
// The machine's PCI configuration space through libpci, as a PC BIOS would see the bus, and the
// kernel's resource lines of a function.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulation/pci_domains.h"
#include "pc/linux/card_route.h"

struct pci_access;
struct pci_dev;

namespace adda {

class LibpciBus : public PciDomains {
  public:
    // The machine's own bus: libpci's sysfs method on /sys/bus/pci, else its /proc/bus/pci
    // method. Never one of libpci's methods that reach the configuration ports directly: those
    // would leave the process with raw access to every device. Null when neither method reaches
    // a bus; that reads as a PC without a PCI BIOS. domain is the domain shown at first.
    static std::unique_ptr<LibpciBus> open_system(std::uint32_t domain = 0);
    // The bus of a sysfs tree whose bus/pci folder is at bus_pci (it holds devices/), for tests.
    static std::unique_ptr<LibpciBus> open_sysfs(const std::string& bus_pci,
                                                 std::uint32_t domain = 0);
    // A bus described by a dump file in lspci -x format, for tests.
    static std::unique_ptr<LibpciBus> open_dump(const std::string& path, std::uint32_t domain = 0);

    ~LibpciBus() override;
    LibpciBus(const LibpciBus&) = delete;
    LibpciBus& operator=(const LibpciBus&) = delete;

    std::vector<std::uint32_t> domains() const override;
    void show_domain(std::uint32_t domain) override { domain_ = domain; }
    std::uint32_t shown_domain() const override { return domain_; }
    std::vector<PciLocation> functions() override;
    bool read_config(const PciLocation& where, unsigned offset, unsigned len,
                     std::uint32_t& value) override;

    // The kernel's lines for a function's BARs, as libpci reads them (for sysfs, the function's
    // resource file). Nullopt when the function is not on this bus or the lines cannot be read.
    std::optional<KernelBars> kernel_bars(const PciAddress& slot);

    // The entries of the sysfs tree named as functions that were passed over because their
    // configuration space cannot be read, with the errno of the look.
    struct PassedOver {
        PciAddress slot;
        int error = 0;
    };
    const std::vector<PassedOver>& passed_over() const { return passed_over_; }

  private:
    struct Entry {
        PciAddress slot;
        pci_dev* dev = nullptr;
        bool own = false;  // made with pci_get_dev, not by libpci's scan: freed by us
    };
    explicit LibpciBus(pci_access* access) : access_(access) {}
    static std::unique_ptr<LibpciBus> open(unsigned method, const std::string& param,
                                           const std::string& value, std::uint32_t domain);
    bool take_sysfs_devices(const std::string& devices);
    pci_dev* find(const PciAddress& slot) const;

    pci_access* access_;
    std::vector<Entry> entries_;
    std::uint32_t domain_ = 0;
    std::vector<PassedOver> passed_over_;
};

}  // namespace adda
