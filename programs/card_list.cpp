// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/card_list.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "emulation/pci_bios.h"
#include "formats/io_base_text.h"
#include "formats/printable.h"
#include "host/program_name.h"
#include "pci/pci_card.h"
#include "programs/program_options.h"
#include "services/exit_status.h"
#include "services/pc.h"

namespace adda {

namespace {

// A bus that holds one function, with the configuration header given: the 16-bit BIOS address
// has no room for a domain, so each card is shown to discovery alone. It sits away from
// 00:00.0, which a BIOS device search cannot tell from a failed one.
class OneCardBus : public PciBus {
  public:
    // Keeps a reference, not a copy: the header passed in must outlive the bus, as menu_resources'
    // own argument does.
    explicit OneCardBus(const std::array<std::uint8_t, 64>& config) : config_(config) {}
    std::vector<PciLocation> functions() override { return {kWhere}; }
    bool read_config(const PciLocation& where, unsigned offset, unsigned len,
                     std::uint32_t& value) override {
        // Refusing here keeps the read within the 64 header bytes: offset 60 with length 4 ends at
        // 64 and is served, offset 62 with length 4 would end at 66 and is not.
        if (where != kWhere || len > 4 || offset + len > config_.size()) {
            return false;
        }
        value = little_endian(&config_.at(offset), len);
        return true;
    }

  private:
    static constexpr PciLocation kWhere{1, 0, 0};
    const std::array<std::uint8_t, 64>& config_;
};

}  // namespace

// Runs GetPCICardInfoBar against a BIOS built over the one-card bus, so the listing shows what
// discovery finds and not a second reading of the BARs.
MenuResources menu_resources(const std::array<std::uint8_t, 64>& config) {
    OneCardBus bus(config);
    PciBios bios(bus);
    MenuResources shown;
    // Stays negative unless discovery reports a BAR, and then bar_read stays empty.
    std::int16_t bar = -1;
    {
        // The block ends scoped before bios and bus, which the installed services point to, go
        // away.
        PcServices only_bios;
        only_bios.bios = &bios;
        const ScopedPc scoped(only_bios);
        // A fresh result drops whatever the failed call may already have stored in shown, so
        // failure gives zeros and no BAR.
        if (GetPCICardInfoBar(CARD_DEVICE_ID, &shown.io_base, &shown.irq, &bar) != 0) {
            return MenuResources{};
        }
    }
    if (bar >= 0) {
        shown.bar_read = static_cast<unsigned>(bar);
    }
    return shown;
}

std::vector<ListedCard> list_simulated_cards(PciBus& bus, const std::optional<PciSlot>& slot) {
    std::vector<ListedCard> listed;
    for (const PciLocation& where : bus.functions()) {
        // A PciLocation carries no domain, so the slot is matched against domain 0, the same one
        // slot_name is given below.
        if (slot && !slot->matches(0, where)) {
            continue;
        }
        std::array<std::uint8_t, 64> config{};
        bool readable = true;
        // Sixteen reads of four bytes fill the header. After the first failed read the && stops
        // further bus reads, the remaining bytes become zero, and the card is skipped below.
        for (unsigned offset = 0; offset < config.size(); offset += 4) {
            std::uint32_t dword = 0;
            readable = readable && bus.read_config(where, offset, 4, dword);
            for (unsigned i = 0; i < 4; ++i) {
                // Lowest byte first, as configuration space is laid out: a dword 0x12345678 is
                // stored as 78 56 34 12, so the 16-bit vendor is at byte 0 and the device at byte
                // 2.
                config.at(offset + i) = static_cast<std::uint8_t>(dword >> (8 * i));
            }
        }
        if (!readable || little_endian(&config[0], 2) != CARD_VENDOR_ID ||
            little_endian(&config[2], 2) != CARD_DEVICE_ID) {
            continue;
        }
        ListedCard entry;
        entry.slot = slot_name(PciAddress{0, where});
        // A card for which discovery fails is still listed, with I/O base and IRQ 0.
        const MenuResources shown = menu_resources(config);
        entry.io_base = shown.io_base;
        entry.irq = shown.irq;
        // With access true, reason and fix stay empty, as ListedCard requires.
        entry.access = true;
        entry.simulated = true;
        listed.push_back(std::move(entry));
    }
    return listed;
}

std::string card_records(const std::vector<ListedCard>& cards) {
    std::string text;
    for (const ListedCard& card : cards) {
        text += "Slot:\t" + card.slot + "\n";
        text += "IOBase:\t" + io_base_text(card.io_base) + "\n";
        text += "IRQ:\t" + std::to_string(card.irq) + "\n";
        // A simulated card has no path, so its line reads "none (simulated card)".
        std::string reg = card.register_path.empty() ? "none" : card.register_path;
        if (card.simulated) {
            reg += " (simulated card)";
        }
        text += "Register:\t" + reg + "\n";
        text += "Access:\t" +
                (card.access ? std::string("yes") : "no: " + card.reason + "; " + card.fix) + "\n";
        // A known process number wins over the bare locked flag; a card with neither gets no Lock
        // line.
        if (card.in_use) {
            text += "Lock:\tin use by process " + std::to_string(*card.in_use) + "\n";
        } else if (card.locked) {
            text += "Lock:\tin use by another process\n";
        }
        text += "\n";
    }
    return text;
}

std::string card_json(const std::vector<ListedCard>& cards) {
    // Made an array explicitly, since a default-constructed value would print an empty list as
    // null instead of [].
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    const auto text_or_null = [](const std::string& text) {
        return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
    };
    for (const ListedCard& card : cards) {
        // The ordered type keeps keys in the order they are assigned, so the order of these lines
        // is the order in the output.
        nlohmann::ordered_json entry;
        entry["slot"] = card.slot;
        entry["io_base"] = io_base_text(card.io_base);  // as the menu and a run's summary show it
        entry["irq"] = card.irq;
        entry["register"] = text_or_null(card.register_path);
        entry["access"] = card.access;
        entry["reason"] = card.access ? nullptr : text_or_null(card.reason);
        entry["fix"] = card.access ? nullptr : text_or_null(card.fix);
        entry["in_use"] = card.in_use ? nlohmann::ordered_json(*card.in_use) : nullptr;
        // A known holder counts as locked even if the flag itself was not set, so in_use never has
        // a number beside a false locked.
        entry["locked"] = card.locked || card.in_use.has_value();
        entry["simulated"] = card.simulated;
        list.push_back(std::move(entry));
    }
    // Paths and texts from the tree may hold bytes that are not UTF-8: shown, not refused.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

int print_card_list(const std::vector<ListedCard>& cards, bool json, const ListPlace& place) {
    if (cards.empty()) {
        print_error("no card with vendor %04x, device %04x%s in any PCI domain %s", CARD_VENDOR_ID,
                    CARD_DEVICE_ID, place.slot_given ? " that -s matches" : "",
                    printable(place.where).c_str());
        // JSON readers get a valid empty array even without a card. If that write fails, kNoAccess
        // replaces kNoCard.
        if (json && !print_out("[]\n")) {
            return exit_status::kNoAccess;
        }
        return exit_status::kNoCard;
    }
    return print_out(json ? card_json(cards) : card_records(cards)) ? exit_status::kPassed
                                                                    : exit_status::kNoAccess;
}

}  // namespace adda

namespace adda {

// Notes go to stderr ahead of the list and leave the exit status alone when at least one card is
// listed.
int print_card_list(const std::vector<std::string>& notes, const std::vector<ListedCard>& cards,
                    bool json, const ListPlace& place) {
    for (const std::string& note : notes) {
        print_error_line(note);
    }
    // Returning here avoids adding the "no card" line of the other overload, while stdout and the
    // status stay the same as it would give for an empty list.
    if (cards.empty() && !notes.empty()) {
        // The notes already say why nothing could be listed.
        return json && !print_out("[]\n") ? exit_status::kNoAccess : exit_status::kNoCard;
    }
    return print_card_list(cards, json, place);
}

}  // namespace adda
