// SPDX-License-Identifier: GPL-2.0-or-later
// The card as the PCI bus knows it: its identifiers, and the one rule that gives its
// register's I/O base from its Base Address Registers. The program's discovery, the simulated
// card, the register route and the listing all take them from here.
#pragma once

#include <cstdint>
#include <optional>

namespace adda {

inline constexpr std::uint16_t kCardVendorId = 0x6666;
inline constexpr std::uint16_t kCardDeviceId = 0x0200;

// The card's register is at the I/O base that the first of BARs 2 to 5 with a non-zero low word
// gives: that word with bit 0 (the I/O-space indicator) cleared, not tested.
inline constexpr unsigned kCardFirstIoBar = 2;
inline constexpr unsigned kCardLastIoBar = 5;

// The I/O base one BAR's value gives; 0: none.
constexpr std::uint16_t io_base_of_bar(std::uint32_t bar) {
    return static_cast<std::uint16_t>(bar & 0xFFFEU);
}

// The I/O base and the BAR it came from (none when no BAR gives one).
struct CardIoBase {
    std::uint16_t base = 0;
    std::optional<unsigned> bar;
};

// The rule over BARs read one at a time: read_bar(n) gives BAR n's value, asked for from BAR 2
// upward and no further than the first that gives a base.
template <typename ReadBar>
CardIoBase card_io_base(ReadBar&& read_bar) {
    for (unsigned n = kCardFirstIoBar; n <= kCardLastIoBar; ++n) {
        const std::uint16_t base = io_base_of_bar(read_bar(n));
        if (base != 0) {
            return CardIoBase{base, n};
        }
    }
    return CardIoBase{};
}

}  // namespace adda
