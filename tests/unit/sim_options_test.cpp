// SPDX-License-Identifier: GPL-2.0-or-later
// The simulator's command line.
#include "programs/sim_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace adda {

namespace {

// These tests run argument lists through the simulator's option parser and check the fields it
// sets or the error text it returns; later ones also build the simulated bus from the options and
// pick a card's sensor by slot. The helper puts the program name in front, since parsing expects
// an argv whose first entry is not an option, and drops the parsed ProgramOptions. A test that
// needs those calls parse_sim_options itself. The list is taken by value, so the insertion leaves
// the caller's table as it was.
bool parse(std::vector<const char*> args, SimPcOptions& options, std::string& error) {
    args.insert(args.begin(), "adda_test_sim");
    ProgramOptions program;
    return parse_sim_options(static_cast<int>(args.size()), args.data(), options, program, error);
}

TEST(SimOptions, DefaultsDescribeTheStandardCard) {
    SimPcOptions o;
    std::string error;
    ASSERT_TRUE(parse({}, o, error));
    EXPECT_TRUE(o.bios);
    EXPECT_TRUE(o.card);
    // Bit 0 set marks an I/O BAR, so 0xE001 stands for port 0xE000, which sim_card_port is
    // expected to return below.
    EXPECT_EQ(o.bars[2], 0x0000E001u);
    EXPECT_EQ(o.bars[0] & 1u, 0u) << "BAR0 is a memory BAR";
    EXPECT_NE(o.bars[0], 0u);
    EXPECT_EQ(o.interrupt_line, 11);
    EXPECT_EQ(sim_card_port(o), 0xE000);
    EXPECT_NE(kSimCardLocation.bios_address(), 0);
}

TEST(SimOptions, GoodValues) {
    SimPcOptions o;
    std::string error;
    // Values come both as a separate argument and after an equals sign. In --bar=5=4294967295 the
    // first sign ends the option name and the second belongs to the N=VALUE pair; the number is
    // 2^32 - 1, the largest a 32-bit BAR holds.
    ASSERT_TRUE(parse({"--no-bios", "--no-card", "--bar", "3=0x303", "--bar=5=4294967295", "--irq",
                       "255", "--word", "0xFFFF", "--trace", "/tmp/t", "--card", "2:0.0"},
                      o, error))
        << error;
    EXPECT_FALSE(o.bios);
    EXPECT_FALSE(o.card);
    EXPECT_EQ(o.bars[3], 0x303u);
    EXPECT_EQ(o.bars[5], 0xFFFFFFFFu);
    EXPECT_EQ(o.interrupt_line, 255);
    EXPECT_EQ(o.word, 0xFFFF);
    EXPECT_EQ(o.trace_path, "/tmp/t");
    EXPECT_EQ(o.extra_cards, (std::vector<PciLocation>{{2, 0, 0}}));
    // A fresh object and a second parse are needed because --word and --humidity are refused
    // together.
    SimPcOptions h;
    ASSERT_TRUE(parse({"--humidity", "37.5"}, h, error)) << error;
    EXPECT_EQ(h.humidity, 37.5);
}

TEST(SimOptions, BadOptionsAndValuesAreNamed) {
    struct Case {
        std::vector<const char*> args;
        // Text that must occur somewhere in the message; it need not be the whole message.
        std::string named;
    };
    // Several values sit one past a limit: BAR 6 when 5 is the last, 0x100000000 for 32 bits, 256
    // for the interrupt line, 65536 for a 16-bit word.
    const Case cases[] = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"-x"}, "-x"},
        {{"--bar", "6=1"}, "--bar"},
        {{"--bar", "2"}, "--bar"},
        {{"--bar", "2=0x100000000"}, "--bar"},
        {{"--bar", "2=-1"}, "--bar"},
        {{"--bar"}, "--bar"},
        {{"--irq", "256"}, "--irq"},
        {{"--irq", "0x"}, "--irq"},
        {{"--irq", "1 "}, "--irq"},
        {{"--word", "65536"}, "--word"},
        {{"--word", "12abc"}, "--word"},
        {{"--humidity", "101"}, "--humidity"},
        {{"--humidity", "nan"}, "--humidity"},
        {{"--humidity", ""}, "--humidity"},
        {{"--humidity", " 50"}, "--humidity"},
        {{"--humidity", "50 "}, "--humidity"},
        {{"--humidity", "+50"}, "--humidity"},
        {{"--humidity", "1e1"}, "--humidity"},
        {{"--word", "1", "--humidity", "50"}, "--word and --humidity"},
        {{"--trace", ""}, "--trace"},
        {{"--no-card=1"}, "--no-card"},
        {{"--no"}, "option '--no' is ambiguous (--no-bios, --no-card, --noise)"},
        {{"--card", "2:0.0", "stray"}, "unexpected argument 'stray'"},
        {{"--card", "2:0.0,humidity=50,humidity=60"}, "--card: humidity is given twice"},
        {{"--card", "2:0.0,busy,noise=3,busy"}, "--card: busy is given twice"},
    };
    for (const Case& c : cases) {
        // Options and error start afresh for each case, so a message left by an earlier one cannot
        // satisfy the search.
        SimPcOptions o;
        std::string error;
        EXPECT_FALSE(parse(c.args, o, error)) << c.args[0];
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
    }
}

TEST(SimOptions, PrefixesAndTheProgramsOptionsInAnyOrder) {
    SimPcOptions o;
    ProgramOptions program;
    // A prefix is enough once it fits a single option: --no-b can only be --no-bios, whereas a
    // bare --no is refused as ambiguous.
    std::vector<const char*> args{"adda_test_sim", "-s",         "2:", "--hum", "37.5",
                                  "--no-b",        "--ca=2:0.0", "-h", "--"};
    std::string error;
    ASSERT_TRUE(parse_sim_options(static_cast<int>(args.size()), args.data(), o, program, error))
        << error;
    EXPECT_EQ(o.humidity, 37.5);
    EXPECT_FALSE(o.bios);
    EXPECT_EQ(o.extra_cards, (std::vector<PciLocation>{{2, 0, 0}}));
    ASSERT_TRUE(program.slot.has_value());
    EXPECT_EQ(program.slot->bus, 2);
    EXPECT_TRUE(program.help);
}

TEST(SimOptions, HelpKeepsWithin80ColumnsAndNamesEveryOption) {
    const std::string help = sim_help();
    std::size_t longest = 0;
    for (std::size_t at = 0, end = 0; at < help.size(); at = end + 1) {
        // The newline itself is not counted: a line from 0 with its newline at 80 measures 80 and
        // passes, and the next starts at 81.
        end = help.find('\n', at);
        longest = std::max(longest, end - at);
    }
    EXPECT_LE(longest, 80u) << help;
    // The space after -s keeps --seed or --sample-file from matching in its place.
    for (const char* option : {"--no-bios", "--no-card", "--bar N=VALUE", "--irq N", "--word VALUE",
                               "--humidity PERCENT", "--card BUS:DEV.FN", "--trace FILE", "-s ",
                               "--log FILE", "-h, --help", "--version"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    EXPECT_NE(help.find("/man/adda_test_sim.1\n"), std::string::npos) << help;
}

TEST(SimOptions, NoCardLeavesTheOtherDevices) {
    SimPcOptions o;
    o.card = false;
    SimBus bus = make_sim_bus(o);
    // No extra cards are set, so the counts of 4 and 5 differ by the standard card alone.
    EXPECT_EQ(bus.functions().size(), 4u);
    EXPECT_EQ(bus.find(kSimCardLocation), nullptr);
    o.card = true;
    bus = make_sim_bus(o);
    EXPECT_EQ(bus.functions().size(), 5u);
    EXPECT_NE(bus.find(kSimCardLocation), nullptr);
}

TEST(SimOptions, EachCardOfABatchHasItsSlotsSeedUnlessOneIsGiven) {
    struct Case {
        std::vector<const char*> args;
        const char* slot;
        std::uint32_t seed;
    };
    // Without --seed, the expected seed is the slot packed as bus * 256 + device * 8 + function:
    // 01:04.0 gives 0x100 + 0x20 = 0x120. A card's own noise setting leaves it unchanged, and
    // --seed 7 wins for either slot.
    const Case cases[] = {
        {{"--card", "02:00.0"}, "0000:02:00.0", 0x200},
        {{"--card", "02:00.0"}, "0000:01:04.0", 0x120},
        {{"--card", "02:00.0,noise=3"}, "0000:02:00.0", 0x200},
        {{"--card", "02:00.0", "--seed", "7"}, "0000:02:00.0", 7},
        {{"--card", "02:00.0", "--seed", "7"}, "0000:01:04.0", 7},
    };
    for (const Case& c : cases) {
        SimPcOptions o;
        std::string error;
        ASSERT_TRUE(parse(c.args, o, error)) << error;
        PciSlot slot;
        ASSERT_TRUE(parse_pci_slot(c.slot, slot, error)) << error;
        // The seed is settled here, after parsing, because it depends on the slot chosen.
        use_card_sensor(o, slot);
        EXPECT_EQ(o.seed, c.seed) << c.slot << " " << ::testing::PrintToString(c.args);
    }
}

}  // namespace

}  // namespace adda
