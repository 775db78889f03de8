// SPDX-License-Identifier: GPL-2.0-or-later
#include "emulation/pci_domains.h"

namespace adda {

void show_card_domain(PciDomains& bus, const std::optional<PciSlot>& slot, std::uint16_t vendor,
                      std::uint16_t device) {
    // The first four configuration bytes read as one little-endian value: vendor in the low half,
    // device in the high.
    const std::uint32_t ids = static_cast<std::uint32_t>(device) << 16 | vendor;
    std::optional<std::uint32_t> fallback;
    for (const std::uint32_t domain : bus.domains()) {
        if (slot && !slot->matches_domain(domain)) {
            continue;
        }
        if (!fallback) {
            fallback = domain;
        }
        // Must come before functions() and read_config(), which answer for the shown domain. On a
        // match the return leaves it shown.
        bus.show_domain(domain);
        for (const PciLocation& where : bus.functions()) {
            std::uint32_t value = 0;
            if ((!slot || slot->matches(domain, where)) && bus.read_config(where, 0, 4, value) &&
                value == ids) {
                return;
            }
        }
    }
    // Without any allowed domain, the slot's own number is shown, or 0 when it names none.
    bus.show_domain(fallback.value_or(
        slot && slot->domain >= 0 ? static_cast<std::uint32_t>(slot->domain) : 0));
}

}  // namespace adda
