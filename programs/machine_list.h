// SPDX-License-Identifier: GPL-2.0-or-later
// --list on the real PC: the cards of the machine's sysfs tree, with the answer of the card's
// register route for each and the program that holds it, if any.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "emulation/pci_slot.h"
#include "pc/linux/register_access.h"
#include "programs/card_list.h"

namespace adda {

// The cards of the machine's sysfs tree that the slot, if any, matches, in every domain.
// notes gets a line for each card that could not be looked at.
std::vector<ListedCard> list_machine_cards(const ListingSystem& system,
                                           const std::optional<PciSlot>& slot,
                                           std::vector<std::string>& notes);

}  // namespace adda
