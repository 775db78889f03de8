// SPDX-License-Identifier: GPL-2.0-or-later
// -s means what lspci's -s means, over every domain: the functions a slot matches and the card
// discovery then finds, against lspci reading the same dump.
#include "emulation/pci_domains.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulation/pci_bios.h"
#include "emulation/pci_slot.h"
#include "pc/linux/libpci_bus.h"
#include "pci/pci_card.h"
#include "tests/support/scripted_bios.h"

namespace adda {

namespace {

// The slots lspci lists for a dump, with domains, one a line; a device filter if given.
std::vector<std::string> lspci(const std::string& dump, const char* slot, const char* device) {
    std::string command = "lspci -D -n -F '" + dump + "'";
    if (*slot != '\0') {
        command += std::string(" -s '") + slot + "'";
    }
    if (*device != '\0') {
        command += std::string(" -d ") + device;
    }
    std::vector<std::string> names;
    std::FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        return names;
    }
    char line[256];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        names.emplace_back(line, std::string(line).find(' '));
    }
    pclose(out);
    return names;
}

bool have_lspci() {
    return std::system("lspci --version >/dev/null 2>&1") == 0;
}

std::optional<PciSlot> slot_of(const char* text) {
    if (*text == '\0') {
        return std::nullopt;
    }
    PciSlot slot;
    std::string error;
    EXPECT_TRUE(parse_pci_slot(text, slot, error)) << error;
    return slot;
}

// The functions the slot shows, over every domain, as the program's filter sees them.
std::vector<std::string> shown(LibpciBus& bus, const std::optional<PciSlot>& slot) {
    std::vector<std::string> names;
    for (const std::uint32_t domain : bus.domains()) {
        bus.show_domain(domain);
        for (const PciLocation& where : bus.functions()) {
            if (!slot || slot->matches(domain, where)) {
                names.push_back(slot_name(PciAddress{domain, where}));
            }
        }
    }
    return names;
}

// Discovery as the program runs it: the domain of the first card shown, the slot's filter on
// top, then GetPCICardInfo. The card found is the function whose BARs it read.
std::string found_card(LibpciBus& bus, const std::optional<PciSlot>& slot) {
    show_card_domain(bus, slot, CARD_VENDOR_ID, CARD_DEVICE_ID);
    std::optional<SlotFilteredBus> filtered;
    PciBus* seen = &bus;
    if (slot) {
        seen = &filtered.emplace(bus, bus.shown_domain(), *slot);
    }
    PciBios bios(*seen);
    use_bios(&bios);
    std::uint16_t addr = 0;
    std::uint16_t irq = 0;
    std::int16_t bar = -1;
    std::uint16_t pciaddr = 0;
    const std::int16_t result = GetPCICardInfoBar(CARD_DEVICE_ID, &addr, &irq, &bar, &pciaddr);
    use_bios(nullptr);
    if (result != 0) {
        return "none";
    }
    return slot_name(PciAddress{bus.shown_domain(), PciLocation::of_bios_address(pciaddr)});
}

// A slot's name is the folder's name lspci and sysfs give it, "%04x:%02x:%02x.%x": every
// function of every bus, in the first domain, a wide one and the widest.
TEST(SlotName, IsTheNameSysfsGivesTheFunctionsFolder) {
    for (const std::uint32_t domain : {0u, 0x1au, 0x10000u, 0xffffffffu}) {
        for (int bus = 0; bus < 256; ++bus) {
            for (int device = 0; device < 32; ++device) {
                for (int function = 0; function < 8; ++function) {
                    const PciLocation where{static_cast<std::uint8_t>(bus),
                                            static_cast<std::uint8_t>(device),
                                            static_cast<std::uint8_t>(function)};
                    char expected[32];
                    std::snprintf(expected, sizeof expected, "%04x:%02x:%02x.%x", domain, bus,
                                  device, function);
                    ASSERT_EQ(slot_name(PciAddress{domain, where}), expected);
                }
            }
        }
    }
}

TEST(SlotAcrossDomains, MatchesWhatLspciListsAndFindsLspcisFirstCard) {
    if (!have_lspci()) {
        GTEST_SKIP() << "lspci (pciutils) is not installed";
    }
    struct Case {
        const char* dump;
        const char* slot;
    };
    const Case cases[] = {
        {"two_domains.dump", ""},
        {"two_domains.dump", "1:4"},
        {"two_domains.dump", "*:1:4"},
        {"two_domains.dump", "*:1:4.0"},
        {"two_domains.dump", "0001:1:4"},
        {"two_domains.dump", "1:4.0"},
        {"two_domains.dump", "3:0"},
        {"two_domains.dump", "*:3:0"},
        {"two_domains.dump", "0000:03:00.0"},
        {"two_domains.dump", "0001::"},
        {"two_domains.dump", "0001:03:"},
        {"two_domains.dump", "0002::"},
        {"two_domains.dump", "7fffffff::"},
        {"two_domains.dump", ".0"},
        {"two_domains.dump", "*:*:*.*"},
        {"two_domains.dump", "0:0"},
        {"two_domains.dump", "4"},
        {"two_domains.dump", "1:"},
        {"card_beyond_domain_0.dump", ""},
        {"card_beyond_domain_0.dump", "3:0"},
        {"card_beyond_domain_0.dump", "*:3:0"},
        {"card_beyond_domain_0.dump", "0:2"},
        {"card_beyond_domain_0.dump", "10000:0:2"},
        {"card_beyond_domain_0.dump", "10000::"},
        {"card_beyond_domain_0.dump", "0000::"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dump) + " -s '" + c.slot + "'");
        const std::string dump = std::string(ADDA_FIXTURES) + "/" + c.dump;
        std::unique_ptr<LibpciBus> bus = LibpciBus::open_dump(dump);
        ASSERT_NE(bus, nullptr);
        const std::optional<PciSlot> slot = slot_of(c.slot);
        EXPECT_EQ(shown(*bus, slot), lspci(dump, c.slot, ""));
        const std::vector<std::string> cards = lspci(dump, c.slot, "6666:0200");
        EXPECT_EQ(found_card(*bus, slot), cards.empty() ? "none" : cards.front());
    }
}

}  // namespace

}  // namespace adda
