// SPDX-License-Identifier: GPL-2.0-or-later
// Configuration space of the PCI functions on a bus, as a PC BIOS reaches it (one domain).
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

namespace adda {

// BARs 0 to 5 of a function's configuration header; each that the kernel placed has a
// resourceN file in sysfs. The ROM and bridge windows follow.
inline constexpr unsigned kCardBarCount = 6;

struct PciLocation {
    std::uint8_t bus = 0;
    std::uint8_t device = 0;    // 0 to 31
    std::uint8_t function = 0;  // 0 to 7

    // The 16-bit address a PCI BIOS hands out: bus in the high byte, device << 3 | function low.
    std::uint16_t bios_address() const {
        return static_cast<std::uint16_t>(bus << 8 | device << 3 | function);
    }
    static PciLocation of_bios_address(std::uint16_t address) {
        return PciLocation{static_cast<std::uint8_t>(address >> 8),
                           static_cast<std::uint8_t>((address >> 3) & 0x1F),
                           static_cast<std::uint8_t>(address & 0x07)};
    }
    // Bus, then device, then function: the order a PCI BIOS counts functions in.
    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted <=>
    friend auto operator<=>(const PciLocation&, const PciLocation&) = default;
};

// The value of len (1 to 4) configuration bytes, which PCI stores little-endian.
inline std::uint32_t little_endian(const std::uint8_t* bytes, unsigned len) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < len; ++i) {
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    }
    return value;
}

class PciBus {
  public:
    virtual ~PciBus() = default;
    // Every function present, in ascending bus, device, function order.
    virtual std::vector<PciLocation> functions() = 0;
    // Reads len (1, 2 or 4) bytes of configuration space at offset into value, little-endian.
    // False when the bytes cannot be read.
    virtual bool read_config(const PciLocation& where, unsigned offset, unsigned len,
                             std::uint32_t& value) = 0;
};

}  // namespace adda
