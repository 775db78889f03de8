// SPDX-License-Identifier: GPL-2.0-or-later
// The menu loop on the simulated PC and its in-memory 80x25 screen.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/scripted_bios.h"
#include "tests/support/sim_pc_fixture.h"

namespace adda {

namespace {

const char* const kMenu =
    "\n"
    "\n"
    "\n"
    "                PCI-12 bit AD/DA CARD Test Program V1.1\n"
    "                ==========================================\n"
    "                     PCI 12 bit AD/DA card found.\n"
    "                     I/O Address: E000   IRQ: 11\n"
    "\n"
    "                     (1): Humidity Sensor Loopback test\n"
    "                     ESC: EXIT\n"
    "                     Choose:\n";

std::string blank_rows(int n) {
    return std::string(static_cast<std::size_t>(n), '\n');
}

TEST(Menu, ShowsTheCardAndWaitsAfterChoose) {
    SimPc pc;
    pc.screen.type("\x1b");
    mainmenu();
    EXPECT_EQ(pc.screen.text(), std::string(kMenu) + blank_rows(14));
    EXPECT_EQ(pc.screen.cursor_column(), 29);
    EXPECT_EQ(pc.screen.cursor_row(), 11);
    EXPECT_EQ(pc.screen.keys_left(), 0u);
    EXPECT_TRUE(pc.card.log().empty()) << "the menu never touches the card's register";
}

// A test that gives too few keys fails by name, and the program unwinds out of the menu
// rather than ending the whole test binary.
TEST(Menu, RunningOutOfKeysEndsTheTestThatRanOut) {
    SimPc pc;
    pc.screen.type("z");  // not a menu key: the menu asks again
    EXPECT_THROW(mainmenu(), OutOfKeys);
    EXPECT_EQ(pc.screen.keys_left(), 0u);
}

TEST(Menu, NotFoundScreens) {
    struct Case {
        std::string what;
        SimPcOptions options;
    };
    SimPcOptions no_bios;
    no_bios.bios = false;
    SimPcOptions no_card;
    no_card.card = false;
    SimPcOptions no_io_base;  // found, but every BAR from 2 to 5 empty: result 0, base 0
    no_io_base.bars = {0xFEB00000u, 0x0000E001u, 0, 0, 0, 0};
    for (const Case& c : {Case{"no PCI BIOS", no_bios}, Case{"no card", no_card},
                          Case{"no I/O base", no_io_base}}) {
        SCOPED_TRACE(c.what);
        SimPc pc(c.options);
        mainmenu();  // returns at once: no key is waited for
        EXPECT_EQ(pc.screen.text(),
                  "PCI-12 bit AD/DA Test Program: Can not find card!\n" + blank_rows(24));
        EXPECT_EQ(pc.screen.cursor_column(), 1);
        EXPECT_EQ(pc.screen.cursor_row(), 2);
    }
}

TEST(Menu, OtherKeysChangeNothing) {
    SimPc pc;
    std::string snapshot;
    int cursor_column = 0;
    int keys_seen = 0;
    pc.screen.on_key = [&](int) {
        if (keys_seen++ == 0) {
            snapshot = pc.screen.text();
            cursor_column = pc.screen.cursor_column();
            return;
        }
        EXPECT_EQ(pc.screen.text(), snapshot);
        EXPECT_EQ(pc.screen.cursor_column(), cursor_column);
        EXPECT_EQ(pc.screen.cursor_row(), 11);
    };
    pc.screen.type("a2 \r\n0");
    for (int code : {0, 0x48, 0, 0x3B, 0x7F, 0x9B, 0xFF, 0x8D}) {
        pc.screen.type_key(code);
    }
    pc.screen.type("\x1b");
    mainmenu();
    EXPECT_EQ(keys_seen, 15);
    EXPECT_EQ(pc.screen.text(), std::string(kMenu) + blank_rows(14));
}

TEST(Menu, FormatsTheBaseWithFourHexDigitsAndTheIrqWithNoWidth) {
    struct Case {
        std::uint32_t bar2;
        std::uint8_t irq;
        std::string line;
    };
    for (const Case& c : {Case{0x301, 0, "I/O Address: 0300   IRQ: 0"},
                          Case{0x0009, 255, "I/O Address: 0008   IRQ: 255"},
                          Case{0xFFFFFFFF, 5, "I/O Address: FFFE   IRQ: 5"}}) {
        SimPcOptions options;
        options.bars[2] = c.bar2;
        options.interrupt_line = c.irq;
        SimPc pc(options);
        pc.screen.type("\x1b");
        mainmenu();
        EXPECT_EQ(pc.screen.row(7),
                  std::string(21, ' ') + c.line + std::string(80 - 21 - c.line.size(), ' '));
    }
}

TEST(Menu, EachReturnFromTheTestProbesAfresh) {
    SimPc pc;
    pc.card.answer_word(0x0800);
    // 1 starts the test, ESC leaves it after one pass, x is the key after ESC. While the test
    // runs the card moves to 0x0300 and IRQ 5; the next menu must show that.
    pc.screen.type("1\x1bx\x1b");
    pc.screen.on_key = [&](int code) {
        if (code == 'x') {
            pc.card_function().set32(0x18, 0x301);
            pc.card_function().set8(0x3C, 5);
        }
    };
    mainmenu();
    EXPECT_EQ(pc.screen.row(7).substr(21, 26), "I/O Address: 0300   IRQ: 5");
    EXPECT_EQ(pc.screen.cursor_column(), 29);
    EXPECT_EQ(pc.screen.cursor_row(), 11);
    EXPECT_EQ(ioport, 0x300);
}

TEST(Menu, AProbeThatFailsAfterATestEndsTheProgram) {
    SimPc pc;
    pc.card.answer_word(0x0800);
    pc.screen.type("1\x1bx");
    pc.screen.on_key = [&](int code) {
        if (code == 'x') {
            use_bios(nullptr);  // the BIOS stops answering: result 2
        }
    };
    mainmenu();
    EXPECT_EQ(pc.screen.text(),
              "PCI-12 bit AD/DA Test Program: Can not find card!\n" + blank_rows(24));
    EXPECT_EQ(ioport, 0) << "a failed probe clears what the previous pass found";
}

}  // namespace

}  // namespace adda
