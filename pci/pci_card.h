// SPDX-License-Identifier: GPL-2.0-or-later
// Card discovery over the PCI BIOS.
#pragma once

#include <cstdint>

#include "services/card_identity.h"

// The card's identity on the PCI bus: the vendor is fixed in the device search, the device
// identifier is the caller's to pass.
inline constexpr std::uint16_t CARD_VENDOR_ID = adda::kCardVendorId;
inline constexpr std::uint16_t CARD_DEVICE_ID = adda::kCardDeviceId;

// Finds the card with vendor CARD_VENDOR_ID and the given device identifier. On 0 (found) the I/O
// base from the first of Base Address Registers 2 to 5 that gives one is in *addr and the
// Interrupt Line byte in *irq. 1: addr is null; 2: no PCI BIOS; 3: no such card. On 1 to 3
// nothing is written.
std::int16_t GetPCICardInfo(std::uint16_t deviceID, std::uint16_t* addr, std::uint16_t* irq);

// The same discovery, BIOS call for BIOS call, that also hands over on 0 the Base Address
// Register (2 to 5) the I/O base came from in *bar, or -1 when none gave one, and the card's
// BIOS device address (bus in the high byte, device << 3 | function in the low) in *pciaddr;
// bar and pciaddr may be null.
std::int16_t GetPCICardInfoBar(std::uint16_t deviceID, std::uint16_t* addr, std::uint16_t* irq,
                               std::int16_t* bar, std::uint16_t* pciaddr = nullptr);

// What the last discovery (GetPCICardInfo or GetPCICardInfoBar) handed over: 0 with the card's
// BIOS device address and BAR as GetPCICardInfoBar gives them, or 3 when the last discovery
// found no card (no PCI BIOS, no such card) or none has run; on 3 nothing is written. Either
// pointer may be null.
std::int16_t LastPCICardFound(std::uint16_t* pciaddr, std::int16_t* bar);
