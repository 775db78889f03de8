// SPDX-License-Identifier: GPL-2.0-or-later
// --list: every card, with what the menu would show for it and whether its register can be
// reached, as lspci -vmm style records or as JSON.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulation/pci_bus.h"
#include "emulation/pci_slot.h"

namespace adda {

struct ListedCard {
    std::string slot;  // DDDD:BB:DD.F
    std::uint16_t io_base = 0;
    std::uint16_t irq = 0;
    std::string register_path;  // empty: none
    bool access = false;
    std::string reason;  // empty when access is true
    std::string fix;     // empty when access is true
    // The process that holds the card's lock now (another program testing it), when known;
    // locked: a process holds it, named or not.
    std::optional<pid_t> in_use;
    bool locked = false;
    bool simulated = false;  // the simulator's card, whose register is no file
};

// What the menu shows for a card with this configuration header, found by discovery itself run
// over a bus that holds this one card; and the BAR discovery took the I/O base from.
struct MenuResources {
    std::uint16_t io_base = 0;
    std::uint16_t irq = 0;
    std::optional<unsigned> bar_read;  // none when no BAR gave an I/O base
};
MenuResources menu_resources(const std::array<std::uint8_t, 64>& config);

// The cards of a simulated bus, which is domain 0, that the slot, if any, matches. Their
// register is the simulator's own: no file (Register: none (simulated card)), always reachable.
std::vector<ListedCard> list_simulated_cards(PciBus& bus, const std::optional<PciSlot>& slot);

// Slot:, IOBase:, IRQ:, Register: and Access: lines (and Lock: for a card another program
// holds), a blank line after each card.
std::string card_records(const std::vector<ListedCard>& cards);

// A JSON array of objects with the keys slot, io_base, irq, register, access, reason, fix,
// in_use (a process number or null), locked (true while any process holds the card) and
// simulated.
std::string card_json(const std::vector<ListedCard>& cards);

// Prints the cards in the chosen form. The exit status: 0 when one or more were listed, 3 when
// there is none (one line on stderr that says so and where the listing looked, and "[]" on
// stdout for JSON), 4 when stdout could not take the list.
struct ListPlace {
    std::string where;  // "under /sys/bus/pci/devices", "on the simulated PCI bus"
    bool slot_given = false;
};
int print_card_list(const std::vector<ListedCard>& cards, bool json, const ListPlace& place);

// The notes on cards that could not be looked at, one line each on stderr, then the list.
int print_card_list(const std::vector<std::string>& notes, const std::vector<ListedCard>& cards,
                    bool json, const ListPlace& place);

}  // namespace adda
