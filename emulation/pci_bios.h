// SPDX-License-Identifier: GPL-2.0-or-later
// The PCI BIOS functions of interrupt 1Ah (AH = B1h), 16-bit register block, over a PciBus.
#pragma once

#include <cstdint>

#include "emulation/pci_bus.h"
#include "services/bios.h"

namespace adda {

namespace pcibios {
inline constexpr std::uint8_t kFunctionId = 0xB1;
inline constexpr std::uint8_t kSuccessful = 0x00;
inline constexpr std::uint8_t kFuncNotSupported = 0x81;
inline constexpr std::uint8_t kBadVendorId = 0x83;
inline constexpr std::uint8_t kDeviceNotFound = 0x86;
inline constexpr std::uint8_t kBadRegisterNumber = 0x87;
}  // namespace pcibios

class PciBios : public BiosService {
  public:
    explicit PciBios(PciBus& bus) : bus_(bus) {}
    void interrupt(REGS& regs) override;

  private:
    PciBus& bus_;
};

}  // namespace adda
