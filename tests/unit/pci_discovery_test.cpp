// SPDX-License-Identifier: GPL-2.0-or-later
// Card discovery against a scripted BIOS that serves one card's configuration registers.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pci/pci_card.h"
#include "tests/support/scripted_bios.h"

namespace adda {

namespace {

// A BIOS with one card at bus 1, device 2, function 0 and the given dwords of its header.
// Requests for anything else fail; reads the table lacks read as failed reads.
struct CardBios {
    bool present = true;
    bool card = true;
    // Keyed by register offset, as the request carries it in DI. Values are whole dwords although
    // a read hands back the low word alone.
    std::map<std::uint16_t, std::uint32_t> dwords;
    bool irq_read_fails = false;

    // Answers in place, changing just the registers a reply needs; the rest keep what the request
    // held. The script is const, so a run can't alter it.
    void answer(REGS& r) const {
        const std::uint16_t function = r.x.ax;
        const auto fail = [&](std::uint8_t code) {
            r.h.ah = code;
            set_carry(r, true);
        };
        const auto ok = [&] {
            r.h.ah = 0;
            set_carry(r, false);
        };
        if (function == 0xB101) {
            // Success fills in no signature or version: AH is what discovery goes by. On failure
            // AH stays B1h, as if nothing had answered.
            present ? ok() : fail(0xB1);
        } else if (function == 0xB102) {
            // There is a single card, so an index above 0 fails like a wrong identifier.
            if (card && r.x.cx == 0x0200 && r.x.dx == 0x6666 && r.x.si == 0) {
                r.x.bx = 0x0110;
                ok();
            } else {
                fail(0x86);
            }
        } else if (function == 0xB10A && r.x.bx == 0x0110 && dwords.contains(r.x.di)) {
            // The cast drops the high half, so 0xFFFF0000 is served as 0.
            r.x.cx = static_cast<std::uint16_t>(dwords.at(r.x.di));
            ok();
        } else if (function == 0xB108 && r.x.bx == 0x0110 && r.x.di == 0x3C && !irq_read_fails) {
            // Without an entry for 0x3C the read still succeeds and gives 0; irq_read_fails is the
            // way to make it fail.
            r.h.cl = static_cast<std::uint8_t>(dwords.count(0x3C) ? dwords.at(0x3C) : 0);
            ok();
        } else {
            fail(0x87);
        }
    }
};

struct Probe {
    std::int16_t result;
    std::uint16_t addr;
    std::uint16_t irq;
    std::vector<REGS> requests;
};

// Runs one discovery and returns what it answered, what it stored and what it asked.
Probe probe(const CardBios& card) {
    ScriptedBios bios([&card](REGS& r) { card.answer(r); });
    // 0x5555 and 0x7777 are markers: a test that finds them afterwards knows the place was never
    // written.
    Probe p{0, 0x5555, 0x7777, {}};
    p.result = GetPCICardInfo(0x0200, &p.addr, &p.irq);
    // Copied out because the ScriptedBios ends with this function. The blocks are kept as they
    // were sent, before the answer changed them.
    p.requests = bios.requests;
    return p;
}

std::vector<std::uint16_t> functions_called(const Probe& p) {
    std::vector<std::uint16_t> fns;
    for (const REGS& r : p.requests) {
        fns.push_back(r.x.ax);
    }
    return fns;
}

std::vector<std::uint16_t> dword_offsets_read(const Probe& p) {
    std::vector<std::uint16_t> offsets;
    for (const REGS& r : p.requests) {
        // Leaves out the B108h interrupt line read, so the offsets are those of the BAR scan in
        // the order it made them.
        if (r.x.ax == 0xB10A) {
            offsets.push_back(r.x.di);
        }
    }
    return offsets;
}

TEST(GetPCICardInfo, NullAddrIsResultOneWithNoBiosRequest) {
    CardBios card;
    ScriptedBios bios([&card](REGS& r) { card.answer(r); });
    std::uint16_t irq = 0x7777;
    // The address place is checked before anything else: the call ends with 1, no interrupt is
    // issued and irq keeps its marker.
    EXPECT_EQ(GetPCICardInfo(0x0200, nullptr, &irq), 1);
    EXPECT_TRUE(bios.requests.empty());
    EXPECT_EQ(irq, 0x7777);
}

TEST(GetPCICardInfo, NoBiosIsResultTwoWithNoSearchAndNothingWritten) {
    CardBios card;
    card.present = false;
    const Probe p = probe(card);
    EXPECT_EQ(p.result, 2);
    // One request in the list shows that a failed presence check ends discovery before the search.
    EXPECT_EQ(functions_called(p), (std::vector<std::uint16_t>{0xB101}));
    EXPECT_EQ(p.addr, 0x5555);
    EXPECT_EQ(p.irq, 0x7777);
}

TEST(GetPCICardInfo, NoCardIsResultThreeWithNoConfigReadAndNothingWritten) {
    CardBios card;
    card.card = false;
    const Probe p = probe(card);
    EXPECT_EQ(p.result, 3);
    EXPECT_EQ(functions_called(p), (std::vector<std::uint16_t>{0xB101, 0xB102}));
    EXPECT_EQ(p.addr, 0x5555);
    EXPECT_EQ(p.irq, 0x7777);
}

TEST(GetPCICardInfo, TheSearchAsksForTheCardsIdentifiersAtIndexZero) {
    CardBios card;
    card.dwords = {{0x18, 0x301}};
    const Probe p = probe(card);
    // Guards the indexing below: request 0 is the presence check, 1 the search, and the
    // configuration reads follow.
    ASSERT_GE(p.requests.size(), 2u);
    EXPECT_EQ(p.requests[1].x.cx, 0x0200);
    EXPECT_EQ(p.requests[1].x.dx, 0x6666);
    EXPECT_EQ(p.requests[1].x.si, 0);
    for (std::size_t i = 2; i < p.requests.size(); ++i) {
        EXPECT_EQ(p.requests[i].x.bx, 0x0110) << "config reads use the address the search gave";
    }
}

struct BarCase {
    std::string what;
    std::map<std::uint16_t, std::uint32_t> dwords;  // BARs 2 to 5 by offset, 0x3C: Interrupt Line
    std::uint16_t io_base;
    std::vector<std::uint16_t> offsets_read;
    std::uint16_t irq;
    std::int16_t bar;  // the BAR discovery hands over; -1: none
};

// The scan reads BAR2 to BAR5 in order, clears bit 0 of each low word and stops at the first
// nonzero result. So 0x301 gives 0x300 at once, 0x1 becomes 0 and moves on, and 0x303 gives 0x302.
TEST(GetPCICardInfo, BaseAddressScan) {
    const std::vector<std::uint16_t> all{0x18, 0x1C, 0x20, 0x24};
    const BarCase cases[] = {
        {"BAR2 0x301 gives 0x300 and stops the scan",
         {{0x18, 0x301}, {0x3C, 9}},
         0x300,
         {0x18},
         9,
         2},
        {"BAR2 0x1 clears to 0 and the scan goes on to BAR3",
         {{0x18, 0x1}, {0x1C, 0xE001}, {0x3C, 9}},
         0xE000,
         {0x18, 0x1C},
         9,
         3},
        {"bit 1 is left as read", {{0x18, 0}, {0x1C, 0x303}, {0x3C, 9}}, 0x302, {0x18, 0x1C}, 9, 3},
        {"a register nonzero only above bit 15 counts as empty",
         {{0x18, 0xFFFF0000}, {0x1C, 0}, {0x20, 0x0000C001}, {0x3C, 9}},
         0xC000,
         {0x18, 0x1C, 0x20},
         9,
         4},
        {"a memory BAR's low word is taken as it is",
         {{0x18, 0x0208}, {0x3C, 9}},
         0x208,
         {0x18},
         9,
         2},
        {"BAR5 is the last read",
         {{0x18, 0}, {0x1C, 0}, {0x20, 0}, {0x24, 0xB001}, {0x3C, 9}},
         0xB000,
         all,
         9,
         5},
        {"all four empty: base 0, the interrupt line still read",
         {{0x18, 0}, {0x1C, 0}, {0x20, 0}, {0x24, 0}, {0x3C, 9}},
         0,
         all,
         9,
         -1},
        {"failed BAR reads look empty", {{0x3C, 9}}, 0, all, 9, -1},
        {"Interrupt Line 0xFF stays 255", {{0x18, 0x301}, {0x3C, 0xFF}}, 0x300, {0x18}, 255, 2},
    };
    for (const BarCase& c : cases) {
        SCOPED_TRACE(c.what);
        CardBios card;
        card.dwords = c.dwords;
        const Probe p = probe(card);
        // Finding the card is what counts: the result is 0 even where no BAR holds a base and the
        // address comes back as 0.
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.addr, c.io_base);
        EXPECT_EQ(p.irq, c.irq);
        EXPECT_EQ(dword_offsets_read(p), c.offsets_read);
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(p.requests.empty());
        EXPECT_EQ(p.requests.back().x.ax, 0xB108);
        EXPECT_EQ(p.requests.back().x.di, 0x3C);
        // Presence, the search, one dword read per BAR scanned, then the Interrupt Line byte.
        std::vector<std::uint16_t> functions{0xB101, 0xB102};
        // Inserts one B10Ah per offset: a scan that stops at BAR3 expects B101, B102, B10A, B10A,
        // B108.
        functions.insert(functions.end(), c.offsets_read.size(), 0xB10A);
        functions.push_back(0xB108);
        EXPECT_EQ(functions_called(p), functions);

        // The discovery that hands over its BAR asks the BIOS exactly the same.
        ScriptedBios bios([&card](REGS& r) { card.answer(r); });
        std::uint16_t addr = 0x5555;
        std::uint16_t irq = 0x7777;
        // The marker can't be -1, since that is a real answer meaning no BAR held a base.
        std::int16_t bar = 99;
        EXPECT_EQ(GetPCICardInfoBar(0x0200, &addr, &irq, &bar), 0);
        EXPECT_EQ(addr, c.io_base);
        EXPECT_EQ(irq, c.irq);
        EXPECT_EQ(bar, c.bar);
        // Must stop on a mismatch, as the loop indexes both lists by the length of one.
        ASSERT_EQ(bios.requests.size(), p.requests.size());
        for (std::size_t i = 0; i < p.requests.size(); ++i) {
            EXPECT_EQ(bios.requests[i].x.ax, p.requests[i].x.ax);
            EXPECT_EQ(bios.requests[i].x.di, p.requests[i].x.di);
        }
    }
}

TEST(GetPCICardInfoBar, NothingIsHandedOverWhenNoCardIsFound) {
    CardBios card;
    card.card = false;
    ScriptedBios bios([&card](REGS& r) { card.answer(r); });
    std::uint16_t addr = 0x5555;
    std::uint16_t irq = 0x7777;
    std::int16_t bar = 99;
    EXPECT_EQ(GetPCICardInfoBar(0x0200, &addr, &irq, &bar), 3);
    // The marker survives, so -1 is kept for a card that was found without a base.
    EXPECT_EQ(bar, 99);
    EXPECT_EQ(addr, 0x5555);
}

TEST(GetPCICardInfo, AFailedInterruptLineReadGivesZero) {
    CardBios card;
    card.dwords = {{0x18, 0x301}};
    card.irq_read_fails = true;
    const Probe p = probe(card);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.addr, 0x300);
    // The place is written with 0 rather than left at 0x7777, and the failed read doesn't spoil
    // the result or the base.
    EXPECT_EQ(p.irq, 0);
}

TEST(GetPCICardInfo, TheBaseIsStoredAfterEveryReadOfTheScan) {
    // Seen through the place itself: while the scan reads BAR3, the place already holds BAR2's 0.
    CardBios card;
    // BAR2's 0x1 clears to 0 and sends the scan on, so there are two dword reads to watch between.
    card.dwords = {{0x18, 0x1}, {0x1C, 0x303}};
    std::uint16_t place = 0x5555;
    std::vector<std::uint16_t> seen;
    ScriptedBios bios([&](REGS& r) {
        if (r.x.ax == 0xB10A) {
            // Sampled before the answer is given, so each entry shows the place as it stood when
            // that read was requested: untouched at BAR2, 0 at BAR3.
            seen.push_back(place);
        }
        card.answer(r);
    });
    std::uint16_t irq = 0;
    EXPECT_EQ(GetPCICardInfo(0x0200, &place, &irq), 0);
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{0x5555, 0x0000}));
    EXPECT_EQ(place, 0x302);
}

}  // namespace

}  // namespace adda
