// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/sim/sim_pc.h"

#include <algorithm>
#include <iterator>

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
    const std::vector<SimCardResources> extras = sim_extra_card_resources(options);
    for (std::size_t n = 0; n < options.extra_cards.size(); ++n) {
        SimPcOptions resources;
        resources.bars.at(2) = extras.at(n).io_base | 0x1U;
        resources.interrupt_line = extras.at(n).interrupt_line;
        bus.add(make_card(options.extra_cards.at(n), resources));
    }
    return bus;
}

std::vector<SimCardResources> sim_extra_card_resources(const SimPcOptions& options) {
    // What the firmware gave the devices before them: the card's (when on the bus) and the
    // other device of the card's vendor (D000).
    std::vector<std::uint16_t> taken_ports{0xD000};
    std::vector<std::uint8_t> taken_lines;
    if (options.card) {
        taken_ports.push_back(
            card_io_base([&options](unsigned n) { return options.bars.at(n); }).base);
        taken_lines.push_back(options.interrupt_line);
    }
    // The lines a PC's firmware gives PCI slots; past them, lines are shared, as PCI allows.
    constexpr std::uint8_t kLines[] = {11, 10, 9, 5, 15, 14, 7, 3};
    // Given in the order of the slots, as the firmware meets the cards on the bus.
    std::vector<std::size_t> order(options.extra_cards.size());
    for (std::size_t n = 0; n < order.size(); ++n) {
        order[n] = n;
    }
    std::stable_sort(order.begin(), order.end(), [&options](std::size_t a, std::size_t b) {
        return options.extra_cards[a].bios_address() < options.extra_cards[b].bios_address();
    });
    std::vector<SimCardResources> out(order.size());
    std::uint32_t port = kSimDefaultPort;
    for (const std::size_t n : order) {
        // The card's 16 ports, on a boundary of 0x20 from E000 up, each card's its own: past
        // FFE0 they begin again at E000.
        while (std::find(taken_ports.begin(), taken_ports.end(), port) != taken_ports.end() &&
               taken_ports.size() < 0x100) {
            port = port + 0x20 > 0xFFE0 ? kSimDefaultPort : port + 0x20;
        }
        taken_ports.push_back(static_cast<std::uint16_t>(port));
        std::uint8_t line = kLines[taken_lines.size() % std::size(kLines)];
        for (const std::uint8_t candidate : kLines) {
            if (std::find(taken_lines.begin(), taken_lines.end(), candidate) == taken_lines.end()) {
                line = candidate;
                break;
            }
        }
        taken_lines.push_back(line);
        out[n] = {static_cast<std::uint16_t>(port), line};
    }
    return out;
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
