// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/sim/sim_pc.h"

#include "services/card_identity.h"

namespace adda {

SimBus make_sim_bus(const SimPcOptions& options) {
    SimBus bus;
    // Other functions on the bus, so the search has something to pass over.
    bus.add(SimFunction::make({0, 0, 0}, 0x8086, 0x1237, 0x060000));  // host bridge
    SimFunction bridge = SimFunction::make({0, 0x1E, 0}, 0x8086, 0x244E, 0x060400);
    bridge.set8(0x0E, 0x01);  // header type 1
    bridge.set8(0x19, 0x01);  // secondary bus 1
    bridge.set8(0x1A, 0x01);
    bus.add(bridge);
    bus.add(SimFunction::make({0, 0x1F, 0}, 0x8086, 0x7000, 0x060100));  // ISA bridge
    SimFunction other = SimFunction::make({1, 0, 0}, kCardVendorId, 0x0100, 0x118000);
    other.set32(0x10, 0x0000D001);
    bus.add(other);  // same vendor, another device: the search must not stop here

    const auto make_card = [](const PciLocation& where, const SimPcOptions& resources) {
        SimFunction card = SimFunction::make(where, kCardVendorId, kCardDeviceId, 0x118000);
        card.set16(0x04, 0x0003);  // I/O and memory decoding on
        card.set8(0x08, 0x01);     // revision
        for (unsigned n = 0; n < resources.bars.size(); ++n) {
            card.set32(0x10 + 4 * n, resources.bars.at(n));
        }
        card.set16(0x2C, kCardVendorId);  // subsystem vendor
        card.set16(0x2E, kCardDeviceId);  // subsystem
        card.set8(0x3C, resources.interrupt_line);
        card.set8(0x3D, 0x01);  // INTA#
        return card;
    };
    if (options.card) {
        bus.add(make_card(kSimCardLocation, options));
    }
    for (const PciLocation& where : options.extra_cards) {
        bus.add(make_card(where, SimPcOptions{}));
    }
    return bus;
}

std::uint32_t sim_slot_seed(const PciLocation& where) {
    return where.bios_address();
}

bool sim_location_taken(const SimPcOptions& options, const PciLocation& where) {
    SimPcOptions without_extras = options;
    without_extras.extra_cards.clear();
    SimBus bus = make_sim_bus(without_extras);
    return bus.find(where) != nullptr;
}

}  // namespace adda
