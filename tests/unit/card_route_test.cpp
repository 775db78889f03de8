// SPDX-License-Identifier: GPL-2.0-or-later
// The register route's rule: which of the card's own BAR files is opened for a port, decided
// from the kernel's lines for the card's BARs, and the phrase that says why when none is.
#include "pc/linux/card_route.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pc/linux/register_routes.h"

namespace adda {

namespace {

constexpr std::uint64_t kIo = 0x40101;      // IORESOURCE_IO | IORESOURCE_SIZEALIGN, as listed
constexpr std::uint64_t kMem = 0x40200;     // IORESOURCE_MEM | IORESOURCE_SIZEALIGN
constexpr std::uint64_t kMem64 = 0x140204;  // a 64-bit prefetchable memory BAR

const PciAddress kCard{0, {0x01, 0x04, 0x0}};

TEST(CardRoute, OnlyAnIoBarOfTheCardThatHoldsBothBytesIsOpened) {
    const KernelBars usual{{{0xFEB00000, 0xFEB00FFF, kMem}, {}, {0xE000, 0xE01F, kIo}}};
    const KernelBars two_io{{{0xD000, 0xD007, kIo}, {}, {0xE000, 0xE01F, kIo}}};
    const KernelBars conflict{{{0xFEB00000, 0xFEB00FFF, kMem}, {}, {0xD000, 0xD01F, kIo}}};
    const KernelBars memory_only{{{}, {}, {0xFEB0E000, 0xFEB0EFFF, kMem}}};
    const KernelBars memory64{{{}, {}, {0xF800E000, 0xF800FFFF, kMem64}}};
    // A memory BAR placed low, whose addresses cover the port's number: the range is still
    // memory, and the port is in no I/O range of the card.
    const KernelBars low_memory{{{}, {}, {0x0000E000, 0x0000EFFF, kMem}}};
    const KernelBars unplaced{};
    const KernelBars odd{{{}, {}, {0xE000, 0xE01F, 0x1000}}};
    const KernelBars short_bar{{{}, {}, {0xE000, 0xE000, kIo}}};
    struct Case {
        const char* what;
        KernelBars bars;
        std::uint16_t port;
        std::optional<unsigned> bar_read;
        std::optional<unsigned> bar;  // the BAR opened; nullopt: refused
        const char* why;
    };
    const Case cases[] = {
        {"the card's own I/O BAR", usual, 0xE000, 2, 2, ""},
        {"inside the range", usual, 0xE00E, 2, 2, ""},
        {"the last two bytes", usual, 0xE01E, 2, 2, ""},
        {"across the end", usual, 0xE01F, 2, std::nullopt,
         "the card's BAR 2 ends at E01F, inside the register at E01F-E020"},
        {"the BAR the port came from wins", two_io, 0xE000, 2, 2, ""},
        {"another I/O BAR of the card that holds it", two_io, 0xD004, 2, 0, ""},
        {"the BAR not known: the first that holds it", usual, 0xE000, std::nullopt, 2, ""},
        {"kernel moved the BAR after a conflict", conflict, 0xE000, 2, std::nullopt,
         "the kernel placed the card's BAR 2 at D000, not E000"},
        {"a memory BAR's low word", memory_only, 0xE000, 2, std::nullopt,
         "the card's BAR 2 is a memory range"},
        {"a 64-bit memory BAR", memory64, 0xE000, 2, std::nullopt,
         "the card's BAR 2 is a memory range"},
        {"a memory range that covers the port", low_memory, 0xE000, 2, std::nullopt,
         "the card's BAR 2 is a memory range"},
        {"a memory range that covers the port, BAR not known", low_memory, 0xE004, std::nullopt,
         std::nullopt, "none of the card's BARs is an I/O range that holds E004-E005"},
        {"nothing placed", unplaced, 0xE000, 3, std::nullopt,
         "the kernel lists no range for the card's BAR 3"},
        {"neither I/O nor memory", odd, 0xE000, 2, std::nullopt,
         "the card's BAR 2 is not an I/O range"},
        {"a one-byte range", short_bar, 0xE000, 2, std::nullopt,
         "the card's BAR 2 ends at E000, inside the register at E000-E001"},
        {"no BAR known, none holds it", memory_only, 0xE000, std::nullopt, std::nullopt,
         "none of the card's BARs is an I/O range that holds E000-E001"},
        {"a BAR number past the last", conflict, 0xE000, 6, std::nullopt,
         "none of the card's BARs is an I/O range that holds E000-E001"},
        {"the end of the I/O space", KernelBars{{{0xFF00, 0xFFFF, kIo}}}, 0xFFFF, 0, std::nullopt,
         "the card's BAR 0 ends at FFFF, inside the register at FFFF-10000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CardRoute route =
            card_route("/sys/bus/pci/devices", kCard, c.bars, c.port, c.bar_read);
        EXPECT_EQ(route.bar, c.bar);
        if (c.bar) {
            EXPECT_EQ(route.path,
                      "/sys/bus/pci/devices/0000:01:04.0/resource" + std::to_string(*c.bar));
            EXPECT_EQ(route.start, c.bars[*c.bar].start);
            EXPECT_EQ(route.why, "");
        } else {
            EXPECT_EQ(route.path, "");
            EXPECT_EQ(route.why, c.why);
        }
    }
}

// Two of the card's I/O BARs that both hold the register: the one the port came from is
// opened, whichever of the two it is, never the other.
TEST(CardRoute, OfTwoIoBarsThatHoldTheRegisterTheOneThePortCameFromIsOpened) {
    const KernelBar io{0xE000, 0xE01F, kIo};
    const KernelBars two_and_four{{{0xFEB00000, 0xFEB00FFF, kMem}, {}, io, {}, io}};
    const KernelBars one_and_three{{{}, io, {}, io}};
    const KernelBars zero_and_five{{io, {}, {}, {}, {}, io}};
    struct Case {
        const KernelBars& bars;
        unsigned bar_read;
    };
    const Case cases[] = {{two_and_four, 2},  {two_and_four, 4},  {one_and_three, 3},
                          {one_and_three, 1}, {zero_and_five, 5}, {zero_and_five, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bar_read);
        const CardRoute route = card_route("d", kCard, c.bars, 0xE000, c.bar_read);
        EXPECT_EQ(route.bar, c.bar_read);
        EXPECT_EQ(route.path, "d/0000:01:04.0/resource" + std::to_string(c.bar_read));
        EXPECT_EQ(route.start, 0xE000U);
        EXPECT_EQ(route.why, "");
    }
}

TEST(CardRoute, TheFileIsInTheFolderOfTheCardsOwnSlot) {
    const KernelBars bars{{{0xE000, 0xE01F, kIo}}};
    struct Case {
        PciAddress slot;
        const char* path;
    };
    const Case cases[] = {
        {{0, {0, 0, 0}}, "d/0000:00:00.0/resource0"},
        {{1, {0x03, 0x00, 0x0}}, "d/0001:03:00.0/resource0"},
        {{0x10000, {0xff, 0x1f, 0x7}}, "d/10000:ff:1f.7/resource0"},
        {{0xffffffff, {0x0a, 0x0b, 0x1}}, "d/ffffffff:0a:0b.1/resource0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(card_route("d", c.slot, bars, 0xE000, 0).path, c.path);
    }
}

// The listing asks the routes' probes in the table's order, the run opens them in that order:
// for a card whose resource file opens, or that has none, exactly one probe answers, and it is
// the route that serves the card as the facts show it (its resource file, else the ports).
TEST(RegisterRoutes, ExactlyOneProbeAnswersForEachCardTheRoutesAreAskedAbout) {
    struct Case {
        const char* what;
        RouteAnswer::Kind kind;
        const char* route;  // the route whose probe answers
    };
    const Case cases[] = {
        {"the BAR's resource file is there", RouteAnswer::Kind::File, "sysfs resource file"},
        {"the kernel made no file for the BAR", RouteAnswer::Kind::NoFile, "x86 port I/O"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccessFacts facts;
        facts.route.kind = c.kind;
        facts.route.path = "/sys/bus/pci/devices/0000:01:04.0/resource2";
        facts.can_open_rw = true;
        facts.kernel_ioperm = KernelIoperm::Built;
        facts.has_cap_sys_rawio = true;
        std::vector<std::string> answered;
        for (const RegisterRoute& route : register_routes()) {
            if (const std::optional<AccessVerdict> verdict = route.probe(facts)) {
                answered.emplace_back(route.name);
                EXPECT_TRUE(verdict->access);
            }
        }
        EXPECT_EQ(answered, std::vector<std::string>{c.route});
        EXPECT_TRUE(probe_routes(facts).access);
    }
}

// The x86 port fallback has a say where the kernel made no file for the BAR or its file refuses
// this user, and nowhere else: its probe answers exactly there.
TEST(RegisterRoutes, ThePortFallbackHasASayWhereNoFileServesTheCard) {
    struct Case {
        RouteAnswer::Kind kind;
        bool can_open_rw;
        bool applies;
    };
    const Case cases[] = {
        {RouteAnswer::Kind::File, true, false},     {RouteAnswer::Kind::File, false, true},
        {RouteAnswer::Kind::NoFile, false, true},   {RouteAnswer::Kind::NotIoRange, false, false},
        {RouteAnswer::Kind::NoTable, false, false}, {RouteAnswer::Kind::NoIoBase, false, false},
    };
    const RegisterRoute& ports = register_routes().back();
    ASSERT_STREQ(ports.name, "x86 port I/O");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << static_cast<int>(c.kind) << (c.can_open_rw ? " rw" : ""));
        AccessFacts facts;
        facts.route.kind = c.kind;
        facts.can_open_rw = c.can_open_rw;
        facts.kernel_ioperm = KernelIoperm::Built;
        facts.has_cap_sys_rawio = true;
        EXPECT_EQ(port_fallback_applies(facts), c.applies);
        EXPECT_EQ(ports.probe(facts).has_value(), c.applies);
    }
}

}  // namespace

}  // namespace adda
