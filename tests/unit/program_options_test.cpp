// SPDX-License-Identifier: GPL-2.0-or-later
// The options both programs share: the slot filter below the PCI BIOS, --log, --help and
// --version.
#include "programs/program_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emulation/pci_bios.h"
#include "emulation/pci_slot.h"
#include "pc/linux/libpci_bus.h"
#include "pc/sim/sim_pc.h"
#include "pci/pci_card.h"
#include "programs/option_conflicts.h"
#include "programs/sim_options.h"
#include "store/store_config.h"
#include "tests/support/scripted_bios.h"

namespace adda {

namespace {

// Checks the options from the text of a slot up to whole command lines. The first tests parse
// slots, and discover then runs the card search through a SlotFilteredBus on a simulated bus and
// on a libpci dump. The later ones fill an OptionTable, parse argument lists built by argv_of or
// by hand, and compare the resulting options, error lines and help text word for word.
// option_conflict comes last because it judges options that have already parsed. The card search
// reads a BIOS set globally with use_bios, so a test that sets one must clear it again.
TEST(PciSlot, ParsesAsLspciDoes) {
    struct Case {
        const char* text;
        PciSlot slot;  // domain, bus, device, function; -1 any
    };
    // Numbers are hexadecimal, so 1f is device 31 and a:0 is bus 10. A lone number is a device, a
    // number before a colon is a bus, and one before two colons is a domain. A part left empty or
    // given as * becomes -1. Domain ffffffff must stay apart from that -1, so the domain field has
    // to be wider than 32 bits.
    const Case cases[] = {
        {"", {-1, -1, -1, -1}},
        {"5", {-1, -1, 5, -1}},
        {"1:5", {-1, 1, 5, -1}},
        {"2:", {-1, 2, -1, -1}},
        {".1", {-1, -1, -1, 1}},
        {"1:4.0", {-1, 1, 4, 0}},
        {"0001:02:1f.7", {1, 2, 0x1F, 7}},
        {"ffff:ff:1f.7", {0xFFFF, 0xFF, 0x1F, 7}},
        {"10000:2:0", {0x10000, 2, 0, -1}},
        {"ffffffff:0:0", {0xFFFFFFFF, 0, 0, -1}},
        {"::", {-1, -1, -1, -1}},
        {"*:*:*.*", {-1, -1, -1, -1}},
        {"*:1A.", {-1, -1, 0x1A, -1}},
        {"0:1:2", {0, 1, 2, -1}},
        {"a:0", {-1, 0xA, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The 9s make sure the parser writes every field, including -1 for the parts the text
        // leaves out. With a default slot, a field it forgot to set could go unnoticed.
        PciSlot slot{9, 9, 9, 9};
        std::string error;
        ASSERT_TRUE(parse_pci_slot(c.text, slot, error)) << error;
        EXPECT_EQ(slot.domain, c.slot.domain);
        EXPECT_EQ(slot.bus, c.slot.bus);
        EXPECT_EQ(slot.device, c.slot.device);
        EXPECT_EQ(slot.function, c.slot.function);
    }
}

TEST(PciSlot, BadValuesAreNamedInOneLine) {
    struct Case {
        const char* text;
        const char* named;
    };
    // The limits are hexadecimal as well: device 20 is 32, one past 1f, function 8 is one past 7,
    // and bus 100 is one past ff. Signs, spaces and a 0x prefix are refused rather than skipped.
    // Only the first dot splits off the function, so 1.2.3 is reported as function '2.3'.
    const Case cases[] = {
        {"20", "device '20'"},     {"1:20", "device '20'"},    {".8", "function '8'"},
        {"1:4.9", "function '9'"}, {"100:0", "bus '100'"},     {"1g:0:0", "domain '1g'"},
        {"g", "device 'g'"},       {"1x:0", "bus '1x'"},       {"1:2:3:4", "too many colons"},
        {"-1", "device '-1'"},     {" 1", "device ' 1'"},      {"1.2.3", "function '2.3'"},
        {"0x1f", "device '0x1f'"}, {"1:.+1", "function '+1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PciSlot slot{9, 9, 9, 9};
        std::string error;
        EXPECT_FALSE(parse_pci_slot(c.text, slot, error));
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        // The message must quote the whole value as typed, besides the part that is wrong, so a
        // user can find it on a long command line.
        EXPECT_NE(error.find(std::string("'") + c.text + "'"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        // The 9 set before the call must survive, so a caller keeps its earlier slot when parsing
        // fails.
        EXPECT_EQ(slot.domain, 9) << "nothing changes on a bad value";
    }
    PciSlot slot;
    std::string error;
    // Hexadecimal 100000000 is 2^32, one more than the ffffffff accepted in the test above.
    EXPECT_FALSE(parse_pci_slot("100000000:0:0", slot, error)) << "a domain has 32 bits";
    EXPECT_NE(error.find("invalid domain '100000000'"), std::string::npos) << error;
}

// What the PCI BIOS finds through a filtered bus: the card search (index 0) and discovery.
struct Found {
    // 0 when a card was found and 3 when none matches. In the second case ioport and irq are
    // expected to stay at the zeros they started with.
    std::int16_t result;
    std::uint16_t ioport;
    std::uint16_t irq;
};

// Runs GetPCICardInfo with the slot filter between the bus and the BIOS, so the search meets only
// functions that match the slot. The domain tells the filter which domain the bus stands for and
// must agree with what the bus shows. The filter and the BIOS are locals, and use_bios is given
// the address of one, so it is reset to null before they go out of scope.
Found discover(PciBus& bus, unsigned domain, const PciSlot& slot) {
    SlotFilteredBus filtered(bus, domain, slot);
    PciBios bios(filtered);
    use_bios(&bios);
    Found f{0, 0, 0};
    f.result = GetPCICardInfo(0x0200, &f.ioport, &f.irq);
    use_bios(nullptr);
    return f;
}

// A text that does not parse fails the test but does not stop it, as EXPECT_TRUE carries on and
// the default slot is returned.
PciSlot slot_of(const char* text) {
    PciSlot slot;
    std::string error;
    EXPECT_TRUE(parse_pci_slot(text, slot, error)) << error;
    return slot;
}

TEST(SlotFilteredBus, TheBiosSeesOnlyTheChosenCardOnTheSimulatedBus) {
    SimPcOptions options;
    // In a PCI base address register the lowest bit marks I/O space and is not part of the
    // address, so 0xD001 is found as port 0xD000.
    options.bars[2] = 0xD001;
    // The numbers are bus, device and function, so the extra cards sit at 02:00.0 and 02:03.1,
    // beside the first card at 01:04.0.
    options.extra_cards.push_back({2, 0, 0});
    options.extra_cards.push_back({2, 3, 1});
    SimBus bus = make_sim_bus(options);
    struct Case {
        const char* slot;
        Found found;
    };
    // With several matches the first card on the bus wins: an empty slot gives 01:04.0 and "2:"
    // gives 02:00.0. ".1" leaves only the card at 02:03.1, and "2:3.0" finds nothing because that
    // card is at function 1. The simulated bus is searched as domain 0, so a slot in domain 0001
    // finds no card even with the right bus and device.
    const Case cases[] = {
        {"", {0, 0xD000, 11}},      {"1:4", {0, 0xD000, 11}}, {"2:", {0, 0xE000, 10}},
        {"2:3", {0, 0xE020, 9}},    {".1", {0, 0xE020, 9}},   {"1:0", {3, 0, 0}},
        {"3:", {3, 0, 0}},          {"2:3.0", {3, 0, 0}},     {"0001:01:04.0", {3, 0, 0}},
        {"1:4.0", {0, 0xD000, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        const Found f = discover(bus, 0, slot_of(c.slot));
        EXPECT_EQ(f.result, c.found.result);
        EXPECT_EQ(f.ioport, c.found.ioport);
        EXPECT_EQ(f.irq, c.found.irq);
    }
}

TEST(SlotFilteredBus, OverLibpciEachDomainIsItsOwnBus) {
    const std::string dump = std::string(ADDA_FIXTURES) + "/two_domains.dump";
    struct Case {
        const char* slot;
        unsigned domain;
        Found found;
    };
    // Domain 0 holds two cards, and "3:" passes over the first one, at port 0xE000, to reach the
    // one at 0xD000. Bus 3 of domain 1 has no card, which shows that the card on bus 3 of domain 0
    // does not leak into it.
    const Case cases[] = {
        {"", 0, {0, 0xE000, 11}},
        {"3:", 0, {0, 0xD000, 5}},
        {"0000:03:00.0", 0, {0, 0xD000, 5}},
        {"0001:01:04.0", 1, {0, 0xC000, 7}},
        {"0001::", 1, {0, 0xC000, 7}},
        {"0001:03:", 1, {3, 0, 0}},
        {"0002::", 2, {3, 0, 0}},  // nothing in that domain
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        // The same domain goes to open_dump and to discover. If they differed, the filter would
        // compare the slot with a domain other than the one being read.
        std::unique_ptr<LibpciBus> bus = LibpciBus::open_dump(dump, c.domain);
        ASSERT_NE(bus, nullptr);
        const Found f = discover(*bus, c.domain, slot_of(c.slot));
        EXPECT_EQ(f.result, c.found.result);
        EXPECT_EQ(f.ioport, c.found.ioport);
        EXPECT_EQ(f.irq, c.found.irq);
    }
}

// Puts a program name in front, since the parser takes the first entry as the command and not as
// an option. The vector holds pointers and copies no text, so the strings must outlive the parse;
// string literals do.
std::vector<const char*> argv_of(std::vector<const char*> args) {
    args.insert(args.begin(), "adda_test");
    return args;
}

// The shared options parsed as adda_test parses them: true, or false with the error.
bool parse_program(std::vector<const char*> args, ProgramOptions& options, std::string& error) {
    OptionTable table;
    add_program_options(table, options);
    // The vector needs a name here because data() points into it for the whole of the parse.
    const auto argv = argv_of(std::move(args));
    return table.parse(static_cast<int>(argv.size()), argv.data(), error);
}

TEST(ProgramOptions, TakesTheSharedOptionsInEitherForm) {
    ProgramOptions options;
    std::string error;
    // The value of -s comes once as a separate argument and once attached. Parsing goes on after
    // --version and a later -s replaces the earlier one, so bus 2 is left and not bus 1.
    ASSERT_TRUE(parse_program({"-s", "1:4", "--log=/tmp/x.csv", "--version", "-s2:", "--help"},
                              options, error))
        << error;
    ASSERT_TRUE(options.slot.has_value());
    EXPECT_EQ(options.slot->bus, 2) << "the last -s counts";
    EXPECT_EQ(options.log_path, "/tmp/x.csv");
    EXPECT_TRUE(options.help);
    EXPECT_TRUE(options.version);
    EXPECT_EQ(version_text("adda_test_sim"),
              "adda_test_sim 1.1.0\n"
              "Copyright (C) 2026 the adda_test maintainers\n"
              "License GPL-2.0-or-later <https://gnu.org/licenses/old-licenses/gpl-2.0.html>.\n"
              "This is free software: you are free to change and redistribute it.\n"
              "There is NO WARRANTY, to the extent permitted by law.\n");
    // Only the start is compared, to show that the program's name is the part that changes.
    EXPECT_EQ(version_text("adda_test").rfind("adda_test 1.1.0\nCopyright (C) ", 0), 0u);
}

TEST(ProgramOptions, ShortHelpUniquePrefixesAndTheEndOfOptions) {
    struct Case {
        std::vector<const char*> args;
        bool help;
        bool version;
        const char* log;
    };
    // A long option may be cut short as long as one option alone fits. In -hs1:4 the h takes no
    // value, so s follows in the same argument and takes the rest, 1:4, as its own. After --log
    // the next argument is always its value, so help stays false in the row where that value is
    // --help.
    const Case cases[] = {
        {{"-h"}, true, false, ""},
        {{"--hel"}, true, false, ""},
        {{"--he"}, true, false, ""},
        {{"--ver"}, false, true, ""},
        // "--lo" is both --log and --lot now: refused below.
        {{"--log", "r.csv"}, false, false, "r.csv"},
        {{"--log=r.csv"}, false, false, "r.csv"},
        {{"--log", "--help"},
         false,
         false,
         "--help"},  // a value, even one that looks like an option
        {{"-hs1:4"}, true, false, ""},
        {{"--help", "--"}, true, false, ""},
        {{"--"}, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // New options for each row, so that a flag set by one row cannot make the next one pass.
        ProgramOptions options;
        std::string error;
        ASSERT_TRUE(parse_program(c.args, options, error)) << error;
        EXPECT_EQ(options.help, c.help);
        EXPECT_EQ(options.version, c.version);
        EXPECT_EQ(options.log_path, c.log);
    }
}

TEST(ProgramOptions, BadUsesAndOperandsAreOneLineErrors) {
    struct Case {
        std::vector<const char*> args;
        const char* error;
    };
    // Every message is compared in full. An unknown option is named without its =value, so
    // --frob=1 gives the same line as --frob. A missing, extra or swapped letter still leads to a
    // suggestion: --lsit swaps two letters of --list, and --lt lacks one of --lot. A stray operand
    // is an error even next to a valid --help, and after -- the first argument is refused even if
    // it looks like an option.
    const Case cases[] = {
        {{"-s"}, "option '-s' needs a value"},
        {{"-s", "1:20"}, "-s: '1:20': invalid device '20'"},
        {{"--log"}, "option '--log' needs a value"},
        {{"--lo"}, "option '--lo' is ambiguous (--log, --lot)"},
        {{"--log="}, "--log: needs a file name"},
        {{"--help=1"}, "option '--help' takes no value"},
        {{"--frob"}, "unknown option '--frob' (try --help)"},
        {{"--frob=1"}, "unknown option '--frob' (try --help)"},
        {{"-x"}, "unknown option '-x' (try --help)"},
        // A slip of the keyboard is named with the option meant.
        {{"--lst"}, "unknown option '--lst'; did you mean '--list'?"},
        {{"--lsit"}, "unknown option '--lsit'; did you mean '--list'?"},
        {{"--lisst=1"}, "unknown option '--lisst'; did you mean '--list'?"},
        {{"--hepl"}, "unknown option '--hepl'; did you mean '--help'?"},
        {{"--versoin"}, "unknown option '--versoin'; did you mean '--version'?"},
        {{"--lgo", "x.csv"}, "unknown option '--lgo'; did you mean '--log'?"},
        {{"--lt"}, "unknown option '--lt'; did you mean '--lot'?"},
        // Far from every option: no guess.
        {{"--verbose"}, "unknown option '--verbose' (try --help)"},
        {{"-"}, "unexpected argument '-' (try --help)"},
        {{"stray"}, "unexpected argument 'stray' (try --help)"},
        {{"--help", "stray"}, "unexpected argument 'stray' (try --help)"},
        {{"stray", "--help"}, "unexpected argument 'stray' (try --help)"},
        {{"--", "-s", "1:4"}, "unexpected argument '-s' (try --help)"},
        {{"--", "--help"}, "unexpected argument '--help' (try --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ProgramOptions options;
        std::string error;
        EXPECT_FALSE(parse_program(c.args, options, error));
        EXPECT_EQ(error, c.error);
    }
}

// The table as other options extend it: one row and its handler.
TEST(OptionTable, ARowIsTheOptionItsHelpLineAndItsHandler) {
    // Declared before the table because the handlers capture it by reference and must not outlive
    // it.
    std::vector<std::string> taken;
    OptionTable table;
    // A row holds the long name, the short letter or 0 for none, the name of the value or null for
    // an option without one, the help text and the handler. A handler that returns false ends the
    // parse, and the error it set is what the caller gets.
    table.add({"samples", 0, "N", "stop after N readings",
               [&](const std::string& value, std::string& error) {
                   if (value == "0") {
                       error = "--samples: '0' is not a count";
                       return false;
                   }
                   taken.push_back("samples=" + value);
                   return true;
               }});
    table.add({"sample-file", 0, "FILE", "read the samples from FILE",
               [&](const std::string& value, std::string&) {
                   taken.push_back("sample-file=" + value);
                   return true;
               }});
    table.add_break();
    table.add({"json", 'j', nullptr,
               "write the result as one JSON object on standard output instead of the text "
               "lines, for a program to read rather than a person",
               [&](const std::string& value, std::string&) {
                   // An option without a value passes an empty string to its handler, so this adds
                   // just "json".
                   taken.push_back("json" + value);
                   return true;
               }});
    const auto parse = [&](std::vector<const char*> args, std::string& error) {
        // Emptied before each parse, so the list holds only what the latest command line gave, in
        // the order given.
        taken.clear();
        const auto argv = argv_of(std::move(args));
        return table.parse(static_cast<int>(argv.size()), argv.data(), error);
    };
    std::string error;
    // --sample-f fits only --sample-file. The cut --sampl, tried further down, fits both long
    // names and is refused.
    ASSERT_TRUE(parse({"--samples", "25", "--sample-f=s.txt", "-j", "--samples=3"}, error))
        << error;
    EXPECT_EQ(taken,
              (std::vector<std::string>{"samples=25", "sample-file=s.txt", "json", "samples=3"}));
    // Callable again: getopt's state from the last parse is not carried over.
    ASSERT_TRUE(parse({"--json"}, error)) << error;
    EXPECT_EQ(taken, (std::vector<std::string>{"json"}));

    EXPECT_FALSE(parse({"--sampl", "3"}, error));
    EXPECT_EQ(error, "option '--sampl' is ambiguous (--samples, --sample-file)");
    // The handler refuses the 0, so --json after it is never reached.
    EXPECT_FALSE(parse({"--samples", "0", "--json"}, error));
    EXPECT_EQ(error, "--samples: '0' is not a count");
    EXPECT_EQ(taken, std::vector<std::string>{}) << "nothing after the bad one is taken";

    // Descriptions start after 22 characters. "--samples N" ends at 17 and leaves room on its
    // line, but "--sample-file FILE" ends at 24, so its text moves to the next one. Long text
    // wraps to stay within 80 columns: the first --json line is 76 long, and the word "instead"
    // would bring it to 84. add_break gives the empty line.
    EXPECT_EQ(table.usage(),
              "      --samples N     stop after N readings\n"
              "      --sample-file FILE\n"
              "                      read the samples from FILE\n"
              "\n"
              "  -j, --json          write the result as one JSON object on standard output\n"
              "                      instead of the text lines, for a program to read rather\n"
              "                      than a person\n");
}

TEST(ProgramOptions, HelpKeepsWithin80ColumnsAndEndsNamingTheManual) {
    ProgramOptions options;
    OptionTable table;
    add_program_options(table, options);
    const std::string help = help_text("adda_test", "Tests the card.\n", table);
    EXPECT_EQ(help.rfind("Usage: adda_test [OPTION]...\nTests the card.\n\n", 0), 0u) << help;
    std::vector<std::string> lines;
    // Cuts the help at each newline. A last line without one stops the test, as there would be no
    // end to cut at.
    for (std::size_t at = 0; at < help.size();) {
        const std::size_t end = help.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "ends with a newline";
        lines.push_back(help.substr(at, end - at));
        EXPECT_LE(lines.back().size(), 80u) << lines.back();
        at = end + 1;
    }
    // This build is not installed: it names the page it made (the package's names
    // "man adda_test"), on a line of its own when the build's folder is deep.
    ASSERT_GE(lines.size(), 3u);
    // A deep build folder moves the command to its own indented line. The lookups below count back
    // from the end, so this decides whether the manual takes up one line or two; the check for
    // three lines above keeps the farthest of them in range.
    const bool wrapped = lines.back().rfind("  man -l /", 0) == 0;
    // The path is whatever follows " -l ", and the 4 skips those four characters.
    const std::string page = lines.back().substr(lines.back().find(" -l ") + 4);
    EXPECT_EQ(lines[lines.size() - (wrapped ? 2 : 1)],
              wrapped ? "The manual:" : "The manual: man -l " + page);
    EXPECT_EQ(page.substr(page.size() - std::string("/man/adda_test.1").size()),
              "/man/adda_test.1");
    EXPECT_TRUE(std::ifstream(page).good()) << page << ": the build made the page it names";
    // The line for bug reports stands just above the manual, so it is third from the end when the
    // manual is wrapped and second otherwise.
    EXPECT_EQ(lines[lines.size() - (wrapped ? 3 : 2)],
              "Report bugs to: maintainers@adda-test.invalid");
    for (const char* shown : {"  -s [[[[DOMAIN]:]BUS]:][DEVICE][.[FUNC]]\n", "  -h, --help ",
                              "      --log FILE ", "      --version "}) {
        EXPECT_NE(help.find(shown), std::string::npos) << shown;
    }
}

// Before where to report bugs, every exit status of the program, one line each, then the
// station's configuration file this build reads.
TEST(ProgramOptions, HelpListsEveryExitStatusOneLineEach) {
    ProgramOptions options;
    OptionTable table;
    add_program_options(table, options);
    // The lookup passed to store_config_path answers null for every variable, so the expected path
    // is the default one whatever the environment of the test run holds.
    const std::string config =
        "\n\nThe station's configuration file: " +
        store_config_path([](const char*) -> const char* { return nullptr; }) +
        "\n  (ADDA_TEST_CONFIG names another; its keys: adda-test.conf(5))"
        "\n\nReport bugs to: ";
    for (const std::string& help :
         {help_text("adda_test", "Tests the card.\n", table), sim_help()}) {
        const std::size_t at = help.find("\nExit status:\n");
        ASSERT_NE(at, std::string::npos) << help;
        // The search starts at the exit statuses, so the configuration text must come after them
        // and follow them directly.
        const std::size_t end = help.find(config, at);
        ASSERT_NE(end, std::string::npos) << help;
        // at + 1 skips the newline before the heading. The length end - at then reaches one
        // character into the configuration text and takes its first newline, which ends the last
        // status line.
        EXPECT_EQ(help.substr(at + 1, end - at),
                  "Exit status:\n"
                  "  0       a run that passed, or the user ended the program (ESC)\n"
                  "  1       a run took a reading outside a limit\n"
                  "  2       a bad option or value (one line on stderr names it)\n"
                  "  3       no card found (the not-found line)\n"
                  "  4       the card's register could not be reached, or an output not written\n"
                  "  5       another program holds the card\n"
                  "  128+N   ended by signal N\n");
    }
}

// Every check of options against each other answers from one place, the same for both
// programs: each row is a command line that does not fit together, and the start of its line.
TEST(OptionConflict, OneLineForOptionsThatDoNotFitTogether) {
    struct Case {
        std::vector<const char*> args;
        // Outputs that the shared options do not include, each with its option's name and its
        // value. --trace is handed in this way and is refused with --list just as --log is.
        std::vector<OutputName> other;
        const char* error;  // the line's start; "" when the options fit
    };
    // The first three rows fit together: --json is accepted with --list or with --samples, but not
    // alone. Two outputs may not both use standard output, so --junit - clashes with --json and
    // with --html -.
    const std::vector<Case> cases = {
        {{"--list"}, {}, ""},
        {{"--list", "--json"}, {}, ""},
        {{"--samples", "5", "--json"}, {}, ""},
        {{"--list", "--log", "r.csv"}, {}, "--list runs no test, so it takes no --log"},
        {{"--list", "--samples", "5"}, {}, "--list runs no test, so it takes no --samples"},
        {{"--list"}, {{"--trace", "t.txt"}}, "--list runs no test, so it takes no --trace"},
        {{"--json"}, {}, "--json goes with --list"},
        {{"--log", "-"}, {}, "--log -: the record goes to standard output only"},
        {{"--samples", "5", "--junit", "-", "--json"}, {}, "--junit - writes the report"},
        {{"--samples", "5", "--junit", "-", "--html", "-"},
         {},
         "--junit - and --html - cannot both go to standard output"},
        {{"--samples", "5", "--duration", "2"}, {}, "give only one of --samples and --duration"},
        {{"--serial", "A1"}, {}, "--serial belongs to an unattended run"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"adda_test"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "");
        ProgramOptions options;
        OptionTable table;
        add_program_options(table, options);
        std::string error;
        // Each row must parse without error, so that any refusal comes from option_conflict and
        // not from the parser.
        ASSERT_TRUE(table.parse(static_cast<int>(argv.size()), argv.data(), error)) << error;
        const std::string line = option_conflict(options, c.other);
        // An empty expectation needs its own comparison, because every line starts with the empty
        // string and the prefix check below would accept any error.
        if (*c.error == '\0') {
            EXPECT_EQ(line, "");
        } else {
            EXPECT_EQ(line.rfind(c.error, 0), 0U) << line;
        }
    }
}

}  // namespace

}  // namespace adda
