// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/machine_list.h"

#include <utility>

#include "pc/linux/card_lock.h"
#include "pci/pci_card.h"

namespace adda {

std::vector<ListedCard> list_machine_cards(const ListingSystem& system,
                                           const std::optional<PciSlot>& slot,
                                           std::vector<std::string>& notes) {
    std::vector<ListedCard> listed;
    for (const CardHeader& card :
         find_card_functions(system.devices_root, slot, CARD_VENDOR_ID, CARD_DEVICE_ID, notes)) {
        ListedCard entry;
        entry.slot = slot_name(card.slot);
        const MenuResources shown = menu_resources(card.config);
        entry.io_base = shown.io_base;
        entry.irq = shown.irq;
        RegisterAccess reach = register_access(system, card, shown.io_base, shown.bar_read);
        entry.register_path = std::move(reach.path);
        entry.access = reach.verdict.access;
        entry.reason = std::move(reach.verdict.reason);
        entry.fix = std::move(reach.verdict.fix);
        // Who holds the card's lock, on its folder whatever route the holder took, learnt from
        // the kernel's table of locks and the processes' descriptors: the folder is not opened.
        const LockHolder holder =
            lock_holder_of(system.devices_root + "/" + entry.slot, system.proc_root);
        entry.locked = holder.held;
        entry.in_use = holder.pid;
        listed.push_back(std::move(entry));
    }
    return listed;
}

}  // namespace adda
