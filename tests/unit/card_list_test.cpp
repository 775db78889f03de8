// SPDX-License-Identifier: GPL-2.0-or-later
// --list: the verdict on each card's register, what the menu would show for each card, the two
// output forms, and the gathering of the cards over a stand-in sysfs tree.
#include "programs/card_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "host/program_name.h"
#include "pc/linux/register_access.h"
#include "pc/sim/sim_pc.h"
#include "pci/pci_card.h"
#include "programs/machine_list.h"
#include "services/card_identity.h"
#include "services/exit_status.h"
#include "tests/support/temp_dir.h"

namespace adda {

namespace {

// The card's identifiers as the first dword of its configuration space.
constexpr std::uint32_t kCardIds = std::uint32_t{kCardDeviceId} << 16 | kCardVendorId;

using Kind = RouteAnswer::Kind;

// Both the facts and the expected reasons use this path, so a row that expects file + "..." checks
// that the verdict quotes the route's path unchanged.
constexpr const char* kResource2 = "/sys/bus/pci/devices/0000:01:04.0/resource2";

// A card at 0000:01:04.0 whose BAR 2 file exists and is root's alone; each case changes it.
AccessFacts card_facts() {
    // Fields not set here keep the defaults of AccessFacts, and the table leans on them: the row
    // that sets only can_open_rw expects access, so the defaults must mean no lockdown and a card
    // that decodes its ports. A changed default would shift many rows at once.
    AccessFacts facts;
    facts.slot = "0000:01:04.0";
    facts.device_dir = "/sys/bus/pci/devices/0000:01:04.0";
    // The order is kind, path, explanation. A route that works has no explanation; the rows for a
    // refused route fill in the third text and expect it back word for word as the verdict's
    // reason.
    facts.route = {Kind::File, kResource2, ""};
    facts.owner = 0;
    facts.group = 0;
    // The mode is a whole st_mode, file type included, while the reasons print only "mode 0600".
    // The type bits must therefore be masked off before the mode is shown.
    facts.mode = S_IFREG | 0600;
    facts.owner_name = "root";
    facts.group_name = "root";
    facts.user_name = "alice";
    facts.program = "/usr/bin/adda_test";
    return facts;
}

// The rows also fix the order in which causes are named when several hold. A missing I/O base
// comes before decoding off, decoding off before a route outside the card's I/O ranges, that
// before lockdown, and lockdown before an open file or the port fallback. A new cause needs a row
// that pairs it with its neighbours.
TEST(CardAccess, EachReasonHasItsFix) {
    const std::string file = kResource2;
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so a row can change
        // nothing but the facts it is handed.
        void (*change)(AccessFacts&);
        bool access;
        std::string reason;
        std::string fix;
    };
    const Case cases[] = {
        {"the file opens for reading and writing", [](AccessFacts& f) { f.can_open_rw = true; },
         true, "", ""},
        {"the file is the group adda's, and this user is not in it",
         [](AccessFacts& f) {
             // Mode 0660 gives the group both read and write, and the user is neither listed in
             // the group nor running with it, so joining the group is the fix that helps.
             f.group = 120;
             f.group_name = "adda";
             f.mode = S_IFREG | 0660;
         },
         false, file + " belongs to the group adda, which alice is not in",
         "sudo adduser alice adda, then log in again"},
        {"the user was added to the group after this login began",
         [](AccessFacts& f) {
             f.group = 120;
             f.group_name = "adda";
             f.mode = S_IFREG | 0660;
             // The group's list now names the user, but process_in_group stays unset: a process
             // gets its groups at login. Advice to run adduser again would change nothing, so only
             // the new login is asked for.
             f.listed_in_group = true;
         },
         false, file + " belongs to the group adda, which alice joined after this login began",
         "log in again"},
        {"the group adda may only read it: joining the group would not help",
         [](AccessFacts& f) {
             f.group = 120;
             f.group_name = "adda";
             // The group digit is 4, read without write, and the register needs both. The group
             // advice depends on the mode as well as the name, so this falls through to the
             // verdict for a file that is root's alone.
             f.mode = S_IFREG | 0640;
         },
         false, file + " is root's alone (mode 0640, root:adda): the udev rule has not run for it",
         "sudo udevadm trigger --action=add /sys/bus/pci/devices/0000:01:04.0 (the adda-test "
         "package installs the rule and the group adda)"},
        {"the file is root's alone: the udev rule has not run", [](AccessFacts&) {}, false,
         file + " is root's alone (mode 0600, root:root): the udev rule has not run for it",
         "sudo udevadm trigger --action=add /sys/bus/pci/devices/0000:01:04.0 (the adda-test "
         "package installs the rule and the group adda)"},
        {"the file is some other user's",
         [](AccessFacts& f) {
             // The root's-alone wording depends on the owner. With owner 1000 the general wording
             // is used, and it prints "bob:root" because the group is still the one card_facts()
             // set.
             f.owner = 1000;
             f.owner_name = "bob";
             f.mode = S_IFREG | 0600;
         },
         false, file + " does not let alice read and write it (mode 0600, bob:root)",
         "the package's udev rule gives it to the group adda with mode 0660: sudo udevadm "
         "trigger --action=add /sys/bus/pci/devices/0000:01:04.0"},
        {"the group may, this process has the group, and still the file is refused",
         [](AccessFacts& f) {
             f.group_name = "adda";
             f.mode = S_IFREG | 0660;
             // With the group already in the process, neither joining it nor logging in again can
             // help, so both of those fixes are passed over for the general one.
             f.process_in_group = true;
         },
         false, file + " does not let alice read and write it (mode 0660, root:adda)",
         "the package's udev rule gives it to the group adda with mode 0660: sudo udevadm "
         "trigger --action=add /sys/bus/pci/devices/0000:01:04.0"},
        // The run falls back to the ports there, and works: --list says what it says for a
        // card reached by ports.
        {"the file refuses this user, who has CAP_SYS_RAWIO, and the kernel has ioperm",
         [](AccessFacts& f) {
             // The fallback needs both halves, ioperm in the kernel and the capability in the
             // process. can_open_rw is still false here, so access comes from the fallback alone;
             // the next row removes the kernel's half and gets the file's refusal back.
             f.kernel_ioperm = KernelIoperm::Built;
             f.has_cap_sys_rawio = true;
         },
         true, "", ""},
        {"the file refuses this user, who has CAP_SYS_RAWIO, and the kernel has no ioperm",
         [](AccessFacts& f) { f.has_cap_sys_rawio = true; }, false,
         file + " is root's alone (mode 0600, root:root): the udev rule has not run for it",
         "sudo udevadm trigger --action=add /sys/bus/pci/devices/0000:01:04.0 (the adda-test "
         "package installs the rule and the group adda)"},
        {"a memory BAR",
         [](AccessFacts& f) {
             // There is no path to name, so the reason is the route's own text with no file in
             // front of it.
             f.route = {Kind::NotIoRange, "", "the card's BAR 2 is a memory range"};
         },
         false, "the card's BAR 2 is a memory range",
         "the port is in none of the card's own I/O ranges, so no route to it is taken: look at "
         "the card's resources with lspci -v -s 0000:01:04.0 and for a resource conflict in the "
         "kernel log (dmesg)"},
        {"a BAR the kernel moved, even when it is locked down too",
         [](AccessFacts& f) {
             f.route = {Kind::NotIoRange, "",
                        "the kernel placed the card's BAR 2 at D000, not E000"};
             // Lockdown is set as well to show which cause wins: booting without lockdown would
             // still leave the port outside the card's ranges, so the route's refusal is the one
             // to report.
             f.lockdown = Lockdown::Integrity;
         },
         false, "the kernel placed the card's BAR 2 at D000, not E000",
         "the port is in none of the card's own I/O ranges, so no route to it is taken: look at "
         "the card's resources with lspci -v -s 0000:01:04.0 and for a resource conflict in the "
         "kernel log (dmesg)"},
        {"no I/O base at all",
         [](AccessFacts& f) {
             f.route = {Kind::NoIoBase, "", "the card's BARs 2 to 5 give no I/O base"};
         },
         false, "the card's BARs 2 to 5 give no I/O base",
         "the card's configuration gives its register no I/O range: look at its BARs with lspci "
         "-v -s 0000:01:04.0"},
        {"lockdown (integrity) wins over an open file",
         [](AccessFacts& f) {
             // The file opens, yet the verdict is no: opening it does not prove that port I/O will
             // be allowed, so lockdown has to be tested before can_open_rw.
             f.can_open_rw = true;
             f.lockdown = Lockdown::Integrity;
         },
         false, "the kernel is locked down (integrity)",
         "a locked-down kernel refuses port I/O from user space: boot one without lockdown (many "
         "distributions lock it down under Secure Boot)"},
        {"lockdown (confidentiality) wins over the fallback",
         [](AccessFacts& f) {
             f.route = {Kind::NoFile, kResource2,
                        "the kernel made no resource file for the card's BAR 2"};
             // Everything the fallback needs is present in this row, so a check for lockdown made
             // after the fallback would wrongly answer yes.
             f.lockdown = Lockdown::Confidentiality;
             f.kernel_ioperm = KernelIoperm::Built;
             f.has_cap_sys_rawio = true;
         },
         false, "the kernel is locked down (confidentiality)",
         "a locked-down kernel refuses port I/O from user space: boot one without lockdown (many "
         "distributions lock it down under Secure Boot)"},
        {"no resource file, the kernel has ioperm, the process may not",
         [](AccessFacts& f) {
             f.route = {Kind::NoFile, kResource2,
                        "the kernel made no resource file for the card's BAR 2"};
             // Only the capability is missing, so the fix names it, and the setcap command ends
             // with the path taken from facts.program.
             f.kernel_ioperm = KernelIoperm::Built;
         },
         false, "the kernel made no resource file for the card's BAR 2",
         "the x86 port fallback can serve it with CAP_SYS_RAWIO: run as root, or sudo setcap "
         "cap_sys_rawio+ep /usr/bin/adda_test"},
        {"no resource file, the kernel has ioperm, the process has CAP_SYS_RAWIO",
         [](AccessFacts& f) {
             f.route = {Kind::NoFile, kResource2,
                        "the kernel made no resource file for the card's BAR 2"};
             f.kernel_ioperm = KernelIoperm::Built;
             f.has_cap_sys_rawio = true;
         },
         true, "", ""},
        {"no resource file and no ioperm in the kernel, whatever the capabilities",
         [](AccessFacts& f) {
             f.route = {Kind::NoFile, kResource2,
                        "the kernel made no resource file for the card's BAR 2"};
             // The capability is granted but kernel_ioperm keeps its default, which counts as
             // absent. The fix must not suggest setcap, since no privilege supplies a call the
             // kernel lacks.
             f.has_cap_sys_rawio = true;
         },
         false, "the kernel made no resource file for the card's BAR 2",
         "the x86 port fallback cannot serve either: the running kernel has no ioperm "
         "(CONFIG_X86_IOPL_IOPERM)"},
        {"no resource file, and the kernel's configuration cannot be read",
         [](AccessFacts& f) {
             f.route = {Kind::NoFile, kResource2,
                        "the kernel made no resource file for the card's BAR 2"};
             // Unknown is not treated as Built: even with the capability the answer is no, and the
             // fix states both conditions because neither can be confirmed for the reader.
             f.kernel_ioperm = KernelIoperm::Unknown;
             f.has_cap_sys_rawio = true;
         },
         false, "the kernel made no resource file for the card's BAR 2",
         "the x86 port fallback can serve it only if the running kernel has ioperm "
         "(CONFIG_X86_IOPL_IOPERM), which its configuration, unreadable here, does not say, and "
         "only with CAP_SYS_RAWIO: run as root, or sudo setcap cap_sys_rawio+ep "
         "/usr/bin/adda_test"},
        {"I/O decoding off, whatever the file allows",
         [](AccessFacts& f) {
             f.can_open_rw = true;
             // 0x0002 has bit 1 set and bit 0 clear, so 0x0002 & 1 is 0 and the card ignores port
             // cycles. An open file does not matter then, and the check has to come before the one
             // for can_open_rw.
             f.command = 0x0002;
         },
         false,
         "the card does not decode its I/O ports (its PCI command register reads 0002h, I/O "
         "space bit 0 clear), so every read would give FFFFh",
         "turn its I/O decoding on as root with setpci -s 0000:01:04.0 COMMAND=0x1:0x1"},
        {"I/O decoding off is said before the route's refusal and the lockdown",
         [](AccessFacts& f) {
             f.route = {Kind::NotIoRange, "", "the card's BAR 2 is a memory range"};
             f.lockdown = Lockdown::Integrity;
             // Three causes hold at once, and the decoding is the one reported.
             f.command = 0x0000;
         },
         false,
         "the card does not decode its I/O ports (its PCI command register reads 0000h, I/O "
         "space bit 0 clear), so every read would give FFFFh",
         "turn its I/O decoding on as root with setpci -s 0000:01:04.0 COMMAND=0x1:0x1"},
        {"I/O decoding on with other bits set",
         [](AccessFacts& f) {
             f.can_open_rw = true;
             // 0x0407 & 1 is 1, so decoding is on. Comparing the whole register with a fixed value
             // would fail here, because firmware and drivers set other bits too.
             f.command = 0x0407;
         },
         true, "", ""},
        {"no I/O base: nothing to decode",
         [](AccessFacts& f) {
             f.route = {Kind::NoIoBase, "", "the card's BARs 2 to 5 give no I/O base"};
             // The command register is 0 here too, but advice to turn decoding on would be useless
             // for a card without an I/O range, so this one case is settled before the decoding
             // check.
             f.command = 0x0000;
         },
         false, "the card's BARs 2 to 5 give no I/O base",
         "the card's configuration gives its register no I/O range: look at its BARs with lspci "
         "-v -s 0000:01:04.0"},
        {"no resource table",
         [](AccessFacts& f) {
             f.route = {Kind::NoTable, "", "the kernel lists no resources for the card"};
             f.kernel_ioperm = KernelIoperm::Built;
             // Both halves of the fallback are present and it is still refused: without the
             // kernel's table nothing shows that the port belongs to this card.
             f.has_cap_sys_rawio = true;
         },
         false, "the kernel lists no resources for the card",
         "without the kernel's list of the card's I/O ranges neither its resource file nor the "
         "x86 port fallback is used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a fresh copy, so rows can be added or moved without one leaking
        // into the next.
        AccessFacts facts = card_facts();
        c.change(facts);
        const AccessVerdict verdict = choose_access(facts);
        EXPECT_EQ(verdict.access, c.access);
        EXPECT_EQ(verdict.reason, c.reason);
        EXPECT_EQ(verdict.fix, c.fix);
        // The record puts "; " between the two.
        EXPECT_EQ(verdict.reason.find(';'), std::string::npos);
        // The record form writes "no: reason; fix", so a semicolon inside either text would make
        // the place where they divide ambiguous.
        EXPECT_EQ(verdict.fix.find(';'), std::string::npos);
    }
}

// The file lists every mode and brackets the one in force, so the brackets decide and not the mere
// presence of a word. Empty text counts as no lockdown.
TEST(CardAccess, LockdownAsTheKernelFileShowsIt) {
    EXPECT_EQ(parse_lockdown("[none] integrity confidentiality\n"), Lockdown::None);
    EXPECT_EQ(parse_lockdown("none [integrity] confidentiality\n"), Lockdown::Integrity);
    EXPECT_EQ(parse_lockdown("none integrity [confidentiality]\n"), Lockdown::Confidentiality);
    EXPECT_EQ(parse_lockdown(""), Lockdown::None);
}

// Builds the 64-byte standard configuration header that the code under test parses, with the
// card's identifiers, decoding on, the given BARs and the interrupt line. All other bytes stay
// zero.
std::array<std::uint8_t, 64> header(const std::array<std::uint32_t, 6>& bars, std::uint8_t irq) {
    std::array<std::uint8_t, 64> config{};
    const auto put32 = [&](unsigned offset, std::uint32_t value) {
        for (unsigned i = 0; i < 4; ++i) {
            // Configuration space is little-endian: 0xE001 for BAR 2 goes to offset 0x10 + 4 * 2 =
            // 0x18 as the bytes 01 E0 00 00. at() throws on an offset past the 64 bytes instead of
            // writing outside the array.
            config.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put32(0, kCardIds);
    put32(4, 0x00000003);  // I/O and memory decoding on, as the firmware leaves a card
    for (unsigned n = 0; n < bars.size(); ++n) {
        put32(0x10 + 4 * n, bars.at(n));
    }
    config[0x3C] = irq;
    return config;
}

// BARs 2 to 5 are tried in order and the first whose low 16 bits, with bit 0 cleared, are not zero
// gives the base. 0xE001 gives 0xE000, 0x303 gives 0x302, and 0xFEB0E000 gives 0xE000; 0x1 and
// 0xFEB00000 both come out as 0 and are skipped.
TEST(MenuResources, AsDiscoveryFindsThem) {
    struct Case {
        const char* what;
        std::array<std::uint32_t, 6> bars;
        std::uint8_t irq;
        std::uint16_t io_base;
        // Empty exactly when io_base is 0, which is how a card without a usable BAR is told from
        // one whose BAR was read.
        std::optional<unsigned> bar_read;
    };
    const Case cases[] = {
        {"BAR 2 an I/O BAR", {0xFEB00000, 0, 0xE001, 0, 0, 0}, 11, 0xE000, 2},
        {"BAR 2 empty, BAR 3 gives 0x302 with bit 1 kept", {0, 0, 0, 0x303, 0, 0}, 5, 0x302, 3},
        {"the I/O indicator alone is empty", {0, 0, 0x1, 0, 0, 0xD001}, 0xFF, 0xD000, 5},
        {"a memory BAR's low word", {0, 0, 0xFEB0E000, 0, 0, 0}, 9, 0xE000, 2},
        {"BARs 0 and 1 are never the I/O base", {0xE001, 0xD001, 0, 0, 0, 0}, 3, 0, std::nullopt},
        {"only high bits", {0, 0, 0xFEB00000, 0, 0, 0}, 3, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MenuResources shown = menu_resources(header(c.bars, c.irq));
        EXPECT_EQ(shown.io_base, c.io_base);
        EXPECT_EQ(shown.irq, c.irq);
        EXPECT_EQ(shown.bar_read, c.bar_read);
    }
}

// One card that is usable but held, and one that is refused and free, so both output forms show
// each optional part present and absent. Only in_use is given for the first card, yet the JSON
// must say it is locked: a known holder implies the lock.
const std::vector<ListedCard> kTwoCards{
    {"0000:01:04.0", 0xE000, 11, "/sys/bus/pci/devices/0000:01:04.0/resource2", true, "", "", 1234},
    {"0001:00:02.0", 0x0300, 255, "", false, "the card's BAR 2 is a memory range", "look at it",
     std::nullopt},
};

TEST(CardListForms, RecordsInLspciMachineForm) {
    // A blank line ends each record, the last one included. The I/O base is four hex digits, so
    // 0x0300 prints as 0300, while the IRQ is decimal. A free card has no Lock line at all, and an
    // empty register path prints as "none".
    EXPECT_EQ(card_records(kTwoCards),
              "Slot:\t0000:01:04.0\n"
              "IOBase:\tE000\n"
              "IRQ:\t11\n"
              "Register:\t/sys/bus/pci/devices/0000:01:04.0/resource2\n"
              "Access:\tyes\n"
              "Lock:\tin use by process 1234\n"
              "\n"
              "Slot:\t0001:00:02.0\n"
              "IOBase:\t0300\n"
              "IRQ:\t255\n"
              "Register:\tnone\n"
              "Access:\tno: the card's BAR 2 is a memory range; look at it\n"
              "\n");
}

TEST(CardListForms, JsonArrayWithExactlyTheKeys) {
    // Both sides are parsed before they are compared, so key order and spacing are free, but an
    // extra, missing or differently typed key fails. The I/O base is a string and the IRQ a
    // number, and empty texts become null.
    const nlohmann::json list = nlohmann::json::parse(card_json(kTwoCards));
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"slot": "0000:01:04.0", "io_base": "E000", "irq": 11,
         "register": "/sys/bus/pci/devices/0000:01:04.0/resource2",
         "access": true, "reason": null, "fix": null, "in_use": 1234, "locked": true,
         "simulated": false},
        {"slot": "0001:00:02.0", "io_base": "0300", "irq": 255, "register": null,
         "access": false, "reason": "the card's BAR 2 is a memory range", "fix": "look at it",
         "in_use": null, "locked": false, "simulated": false}
    ])");
    EXPECT_EQ(list, expected);
}

// A card whose lock no process here can be named for is still shown held.
TEST(CardListForms, ACardHeldByAProcessThatCannotBeNamedIsShownHeld) {
    ListedCard card = kTwoCards[0];
    // The holder's number is cleared while locked stays true. Code that decided on the Lock line
    // from in_use alone would show this card as free.
    card.in_use.reset();
    card.locked = true;
    const std::string records = card_records({card});
    // The two newlines at the end of the searched text show that Lock is the last line of the
    // record.
    EXPECT_NE(records.find("Access:\tyes\nLock:\tin use by another process\n\n"), std::string::npos)
        << records;
    const nlohmann::json entry = nlohmann::json::parse(card_json({card}))[0];
    EXPECT_EQ(entry["in_use"], nullptr);
    EXPECT_EQ(entry["locked"], true);
}

TEST(CardListForms, NoCardIsStatus3WithOneLineThatSaysWhereItLooked) {
    // The name set here is the prefix expected in both messages below.
    set_program_name("adda_test");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // In the record form standard output stays empty and the message goes to standard error, so a
    // script reading the list sees no records and learns why from the status.
    EXPECT_EQ(print_card_list({}, false, ListPlace{"under /nowhere", false}), exit_status::kNoCard);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "adda_test: no card with vendor 6666, device 0200 in any PCI domain under /nowhere\n");
    // Fetching the captured text ends a capture, so both streams must be captured again before the
    // second call.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_card_list({}, true, ListPlace{"on the simulated PCI bus", true}),
              exit_status::kNoCard);
    // The JSON form still prints an empty array, so its output parses even when no card is found.
    // The true in ListPlace is what adds "that -s matches" to the message.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[]\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "adda_test: no card with vendor 6666, device 0200 that -s matches in any PCI domain "
              "on the simulated PCI bus\n");
}

TEST(SimulatedCards, TheDefaultCardAndTheExtrasInSlotOrder) {
    SimPcOptions options;
    // The three numbers are bus, device and function: {2, 0, 1} is listed as 0000:02:00.1. The two
    // slots lie on either side of the default card's 0000:01:04.0, so a list that merely appended
    // the extras would come out in the wrong order.
    options.extra_cards = {{0, 9, 0}, {2, 0, 1}};
    SimBus bus = make_sim_bus(options);
    const std::vector<ListedCard> all = list_simulated_cards(bus, std::nullopt);
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[0].slot, "0000:00:09.0");
    EXPECT_EQ(all[1].slot, "0000:01:04.0");
    EXPECT_EQ(all[2].slot, "0000:02:00.1");
    // Each card its own I/O base and line, as a PC's firmware gives them: no resource conflict.
    const std::pair<std::uint16_t, int> resources[] = {{0xE020, 10}, {0xE000, 11}, {0xE040, 9}};
    for (std::size_t n = 0; n < all.size(); ++n) {
        const ListedCard& card = all[n];
        EXPECT_EQ(card.io_base, resources[n].first) << card.slot;
        EXPECT_EQ(card.irq, resources[n].second) << card.slot;
        // A simulated card has no resource file, so the path is empty although access is granted;
        // the record below then reads "none (simulated card)" rather than plain "none".
        EXPECT_EQ(card.register_path, "");
        EXPECT_TRUE(card.access);
        EXPECT_TRUE(card.simulated);
    }
    PciSlot bus1;
    // Only the bus is set. The card found is device 4, so the parts of a slot left unset match
    // anything.
    bus1.bus = 1;
    const std::vector<ListedCard> one = list_simulated_cards(bus, bus1);
    ASSERT_EQ(one.size(), 1U);
    EXPECT_EQ(one[0].slot, "0000:01:04.0");
    EXPECT_EQ(card_records(one),
              "Slot:\t0000:01:04.0\nIOBase:\tE000\nIRQ:\t11\nRegister:\tnone (simulated card)\n"
              "Access:\tyes\n\n");
    PciSlot domain1;
    // The simulated cards listed above are all in domain 0, so a filter on domain 1 must give an
    // empty list.
    domain1.domain = 1;
    EXPECT_TRUE(list_simulated_cards(bus, domain1).empty());
}

// An extra card never takes the I/O base or the line of the card as the options place it, nor
// of another extra card; they are given in the order of the slots, and once every line a PC
// gives is taken, lines are shared.
TEST(SimulatedCards, EachExtraCardGetsResourcesNoOtherCardHas) {
    struct Case {
        const char* name;
        // A raw BAR value with the I/O indicator in bit 0, so 0xE021 occupies base 0xE020. In the
        // first row the extras therefore get 0xE000 and then 0xE040, stepping over the card's own
        // base.
        std::uint32_t bar2;
        std::uint8_t line;
        bool card;
        std::size_t extras;
        std::vector<SimCardResources> expected;
    };
    const Case cases[] = {
        {"the card moved", 0xE021, 10, true, 2, {{0xE000, 11}, {0xE040, 9}}},
        {"no card", 0xE001, 11, false, 1, {{0xE000, 11}}},
        {"more cards than lines",
         0xE001,
         11,
         true,
         8,
         {{0xE020, 10},
          {0xE040, 9},
          {0xE060, 5},
          {0xE080, 15},
          {0xE0A0, 14},
          {0xE0C0, 7},
          {0xE0E0, 3},
          {0xE100, 11}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimPcOptions options;
        options.card = c.card;
        options.bars.at(2) = c.bar2;
        options.interrupt_line = c.line;
        for (std::size_t n = 0; n < c.extras; ++n) {
            // Buses 2, 3 and so on, so the order of adding is also the slot order in which
            // resources are handed out, and got[n] can be compared with expected[n].
            options.extra_cards.push_back({static_cast<std::uint8_t>(2 + n), 0, 0});
        }
        const std::vector<SimCardResources> got = sim_extra_card_resources(options);
        // The loop below indexes both lists by the same n, so a difference in length has to end
        // the test first.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t n = 0; n < got.size(); ++n) {
            EXPECT_EQ(got[n].io_base, c.expected[n].io_base) << n;
            EXPECT_EQ(got[n].interrupt_line, c.expected[n].interrupt_line) << n;
        }
    }
}

// A stand-in for /sys/bus/pci/devices.
class StandInTree : public ::testing::Test {
  protected:
    void write(const std::string& path, const std::string& bytes) {
        // The stream is a temporary, closed at the end of the statement, so the bytes are on file
        // before the code under test reads them. Opening truncates, so a second write to a path
        // replaces its contents.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Makes one function's folder with the files the listing reads and returns its path, so that a
    // test can add resource2 or damage a file afterwards.
    std::string device(const std::string& name, std::uint16_t vendor, std::uint16_t device_id,
                       const std::array<std::uint32_t, 6>& bars, const std::string& resource) {
        const std::string dir = devices + "/" + name;
        mkdir(dir.c_str(), 0755);
        std::array<std::uint8_t, 64> config = header(bars, 11);
        // header() has already written the card's own identifiers; these four bytes replace them,
        // low byte first, so that a folder can also describe some other device.
        config[0] = static_cast<std::uint8_t>(vendor);
        config[1] = static_cast<std::uint8_t>(vendor >> 8);
        config[2] = static_cast<std::uint8_t>(device_id);
        config[3] = static_cast<std::uint8_t>(device_id >> 8);
        // The 64-byte header is padded with 192 zero bytes to 256, the size of conventional
        // configuration space.
        write(dir + "/config", std::string(config.begin(), config.end()) + std::string(192, '\0'));
        write(dir + "/resource", resource);
        char text[16];
        // The identifiers are written as text too, in the form sysfs uses, and must agree with the
        // header bytes unless a test wants the two to differ.
        std::snprintf(text, sizeof text, "0x%04x\n", vendor);
        write(dir + "/vendor", text);
        std::snprintf(text, sizeof text, "0x%04x\n", device_id);
        write(dir + "/device", text);
        return dir;
    }
    // The line number in this table is the BAR number, so two zero lines come before the one for
    // BAR 2. The end is inclusive: a start of 0xE000 gives 0xE01F, a range of 32 ports.
    static std::string io_bar2(std::uint64_t start) {
        char line[200];
        std::snprintf(
            line, sizeof line, "0x0 0x0 0x0\n0x0 0x0 0x0\n0x%016llx 0x%016llx 0x0000000000040101\n",
            static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + 0x1F));
        return line;
    }

    // Members are initialised in the order they are declared: devices is built from tree's path
    // and system from both. Reordering these three would use a path before it exists.
    TempDir tree{"adda-list"};
    // The tree is bus/pci's stand-in: the functions' folders are in its devices/.
    std::string devices = made(tree.path() + "/devices");
    // No test creates this lockdown file, so the kernel counts as not locked down until a test
    // points lockdown_path elsewhere. The two null pointers are the hooks for ioperm and the
    // capability, which a test that depends on them sets itself.
    ListingSystem system{devices, tree.path() + "/no-lockdown-file", nullptr, nullptr};

  private:
    // Creates the folder and returns its name, so that a member initialiser can do both in one
    // expression.
    static std::string made(const std::string& dir) {
        mkdir(dir.c_str(), 0755);
        return dir;
    }
};

TEST_F(StandInTree, EveryCardOfEveryDomainInOrderAndNothingOddHidesOne) {
    // The folders are made out of slot order on purpose, so the order checked below has to come
    // from sorting.
    device("0001:00:02.0", kCardVendorId, kCardDeviceId, {0, 0, 0xC001, 0, 0, 0}, io_bar2(0xC000));
    // A VMD domain is wider than four digits.
    device("10000:00:01.0", kCardVendorId, kCardDeviceId, {0, 0, 0xA001, 0, 0, 0}, io_bar2(0xA000));
    device("0000:03:00.0", kCardVendorId, kCardDeviceId, {0, 0, 0xD001, 0, 0, 0}, io_bar2(0xD000));
    device("0000:01:04.0", kCardVendorId, kCardDeviceId, {0, 0, 0xE001, 0, 0, 0}, io_bar2(0xE000));
    // The vendor matches but the device identifier does not, so this function is neither listed
    // nor noted.
    device("0000:01:00.0", kCardVendorId, 0x0100, {0, 0, 0xB001, 0, 0, 0}, io_bar2(0xB000));
    mkdir((devices + "/not-a-slot").c_str(), 0755);
    write(devices + "/0000:07:00.0", "a file, not a folder");
    // The kernel calls it a card, but its header is short.
    const std::string cut = device("0000:02:00.0", kCardVendorId, kCardDeviceId, {}, "");
    // Cuts the header to 16 bytes while the vendor and device files still name the card, which
    // makes it a card that cannot be read rather than some other device.
    write(cut + "/config", std::string(16, '\0'));

    std::vector<std::string> notes;
    const std::vector<CardHeader> cards =
        find_card_functions(devices, std::nullopt, CARD_VENDOR_ID, CARD_DEVICE_ID, notes);
    std::vector<std::string> slots;
    for (const CardHeader& card : cards) {
        slots.push_back(slot_name(card.slot));
    }
    EXPECT_EQ(slots, (std::vector<std::string>{"0000:01:04.0", "0000:03:00.0", "0001:00:02.0",
                                               "10000:00:01.0"}));
    // One note only: the other device, the odd folder name and the plain file are passed over in
    // silence, and a card that had to be left out is the one thing reported.
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0], cut +
                            ": the card's configuration header cannot be read (16 of 64 "
                            "bytes), so it is not listed");

    PciSlot domain1;
    domain1.domain = 1;
    const std::vector<ListedCard> listed = list_machine_cards(system, domain1, notes);
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].slot, "0001:00:02.0");
    // The base is BAR 2's 0xC001 with the I/O indicator cleared.
    EXPECT_EQ(listed[0].io_base, 0xC000);
    EXPECT_EQ(listed[0].register_path, "");  // no resource2 file in this tree
}

// Fixed answers in place of the running kernel's, so the expected fixes do not depend on the
// machine that runs the tests.
KernelIoperm kernel_with_ioperm() {
    return KernelIoperm::Built;
}
KernelIoperm kernel_without_ioperm() {
    return KernelIoperm::Absent;
}
// Denies the capability even when the tests run as root; otherwise the fallback would be granted
// and the refusal text could not be checked.
bool no_rawio() {
    return false;
}

// An exact line for the option decides. Without one, CONFIG_X86=y means Built, other text means
// Absent, and empty text means Unknown. So "=yes" is not the option, and with no CONFIG_X86=y
// beside it the answer is Absent.
TEST(KernelConfig, SaysWhetherTheKernelHasIoperm) {
    struct Case {
        const char* config;
        KernelIoperm expected;
    };
    const Case cases[] = {
        {"CONFIG_X86_64=y\nCONFIG_X86=y\nCONFIG_X86_IOPL_IOPERM=y\n", KernelIoperm::Built},
        {"CONFIG_X86=y\n# CONFIG_X86_IOPL_IOPERM is not set\n", KernelIoperm::Absent},
        // Before the option, x86 kernels always had ioperm; other architectures never.
        {"CONFIG_X86=y\nCONFIG_SMP=y", KernelIoperm::Built},
        {"CONFIG_ARM64=y\n", KernelIoperm::Absent},
        // A line is a line: a longer name or a comment is not the option.
        {"CONFIG_X86=y\n# CONFIG_X86_IOPL_IOPERM is not set, they said\n", KernelIoperm::Built},
        {"CONFIG_X86_IOPL_IOPERM=yes\n", KernelIoperm::Absent},
        {"", KernelIoperm::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        EXPECT_EQ(ioperm_in_kernel_config(c.config), c.expected);
    }
}

TEST(KernelConfig, IsReadFromTheGzipFileElseThePlainOne) {
    TempDir dir{"adda-config"};
    const std::string gz = dir.path() + "/config.gz";
    const std::string plain = dir.path() + "/config";
    std::ofstream(plain) << "CONFIG_X86=y\n# CONFIG_X86_IOPL_IOPERM is not set\n";
    // The gzip file does not exist yet, so the answer comes from the plain file.
    EXPECT_EQ(kernel_ioperm_from(gz, plain), KernelIoperm::Absent);
    gzFile file = gzopen(gz.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string text = "CONFIG_X86=y\nCONFIG_X86_IOPL_IOPERM=y\n";
    ASSERT_EQ(gzwrite(file, text.data(), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    // Closing writes out what zlib still holds and the gzip trailer; read before this, the file
    // would be incomplete.
    ASSERT_EQ(gzclose(file), Z_OK);
    // The two files give opposite answers, so Built shows that the gzip file was the one used.
    EXPECT_EQ(kernel_ioperm_from(gz, plain), KernelIoperm::Built);
    EXPECT_EQ(kernel_ioperm_from(dir.path() + "/none.gz", dir.path() + "/none"),
              KernelIoperm::Unknown);

    // A FIFO with no writer would hold an open or a read for ever: the alarm ends such a test.
    // A link is not followed, even to a configuration that would say Built.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(symlink(gz.c_str(), link.c_str()), 0);
    // SIGALRM ends the process by default, so a reader that blocks fails the run after 20 seconds
    // instead of hanging it.
    alarm(20);
    EXPECT_EQ(kernel_ioperm_from(fifo, fifo), KernelIoperm::Unknown);
    EXPECT_EQ(kernel_ioperm_from(link, dir.path()), KernelIoperm::Unknown) << "a folder neither";
    // A FIFO in the gzip file's place is skipped like a missing file, and the plain file still
    // answers.
    EXPECT_EQ(kernel_ioperm_from(fifo, plain), KernelIoperm::Absent);
    // Cancels the alarm, which would otherwise go off during a later test in the same process.
    alarm(0);
}

// The card's lock is on its folder, whichever route the holder took: the listing names the
// holder from the kernel's tables without opening the folder, and a free card shows no lock.
TEST_F(StandInTree, TheHolderOfTheCardsFolderIsShown) {
    const std::string card = device("0000:01:04.0", kCardVendorId, kCardDeviceId,
                                    {0, 0, 0xE001, 0, 0, 0}, io_bar2(0xE000));
    // 32 bytes, one for each port from 0xE000 to 0xE01F in the resource table.
    write(card + "/resource2", std::string(32, '\0'));
    std::vector<std::string> notes;
    std::vector<ListedCard> listed = list_machine_cards(system, std::nullopt, notes);
    ASSERT_EQ(listed.size(), 1U);
    // The free state is checked first, so a listing that always showed a lock could not pass on
    // the second look alone.
    EXPECT_FALSE(listed[0].locked);
    EXPECT_EQ(listed[0].in_use, std::nullopt);
    const int folder = open(card.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // LOCK_NB makes a lock held elsewhere fail the assertion instead of blocking the test. This
    // process becomes the holder, which is why its own number is expected below.
    ASSERT_EQ(flock(folder, LOCK_SH | LOCK_NB), 0) << "shared, as flock -s takes it";
    listed = list_machine_cards(system, std::nullopt, notes);
    // Closing the only descriptor releases the lock, so it must come after the listing. It comes
    // before the assertions so that a failed one does not leave the folder open and locked.
    close(folder);
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_TRUE(listed[0].locked);
    EXPECT_EQ(listed[0].in_use, getpid());
}

TEST_F(StandInTree, WhatTheRouteWouldOpenAndWhy) {
    const std::string card = device("0000:01:04.0", kCardVendorId, kCardDeviceId,
                                    {0, 0, 0xE001, 0, 0, 0}, io_bar2(0xE000));
    // BAR 2 in the header says 0xE000, but the resource table puts the range at 0xD000, as when
    // the kernel has moved a BAR. The two must disagree for the second card to be refused.
    const std::string moved = device("0000:01:05.0", kCardVendorId, kCardDeviceId,
                                     {0, 0, 0xE001, 0, 0, 0}, io_bar2(0xD000));
    write(card + "/resource2", std::string(32, '\0'));
    std::vector<std::string> notes;
    const std::vector<CardHeader> cards =
        find_card_functions(devices, std::nullopt, CARD_VENDOR_ID, CARD_DEVICE_ID, notes);
    // The calls below use cards[0] and cards[1], which are 01:04.0 and 01:05.0 because the finder
    // returns slots in order.
    ASSERT_EQ(cards.size(), 2U);

    system.kernel_ioperm = kernel_with_ioperm;
    system.has_cap_sys_rawio = no_rawio;
    // The last two arguments are the I/O base and the number of the BAR it came from, which is
    // also the number in the file name resource2.
    const RegisterAccess file = register_access(system, cards[0], 0xE000, 2);
    EXPECT_EQ(file.path, card + "/resource2");
    // This test's own file: whoever runs it may read and write it.
    EXPECT_TRUE(file.verdict.access) << file.verdict.reason;

    // The path is empty for a refused route, so the listing never shows a file that would not be
    // opened.
    const RegisterAccess refused = register_access(system, cards[1], 0xE000, 2);
    EXPECT_EQ(refused.path, "");
    EXPECT_EQ(refused.verdict.reason, "the kernel placed the card's BAR 2 at D000, not E000");

    // The table still lists the range once the file is gone, so the route becomes one without a
    // file and the fallback's conditions come into the fix.
    unlink((card + "/resource2").c_str());
    const RegisterAccess no_file = register_access(system, cards[0], 0xE000, 2);
    EXPECT_EQ(no_file.path, "");
    EXPECT_EQ(no_file.verdict.reason,
              "the kernel made no resource file for the card's BAR 2 (" + card + "/resource2)");
    EXPECT_NE(no_file.verdict.fix.find("can serve it with CAP_SYS_RAWIO"), std::string::npos);
    // Only the kernel's answer changes, so the different fix must come from it. The capability is
    // still denied.
    system.kernel_ioperm = kernel_without_ioperm;
    EXPECT_NE(register_access(system, cards[0], 0xE000, 2).verdict.fix.find("has no ioperm"),
              std::string::npos);

    // The command register as the header read gives it: decoding off is said for that card.
    CardHeader off = cards[0];
    // The low command byte goes from 0x03 to 0x02, which clears I/O decoding and leaves memory
    // decoding on. The change is made to a copy, so cards[0] still decodes its ports for the
    // lockdown check below.
    off.config[kPciCommandOffset] = 0x02;
    EXPECT_EQ(register_access(system, off, 0xE000, 2).verdict.fix,
              "turn its I/O decoding on as root with setpci -s 0000:01:04.0 COMMAND=0x1:0x1");

    write(tree.path() + "/lockdown", "none integrity [confidentiality]\n");
    // resource2 is already deleted here, so this also checks on a real tree that lockdown is
    // reported ahead of the missing file.
    system.lockdown_path = tree.path() + "/lockdown";
    EXPECT_EQ(register_access(system, cards[0], 0xE000, 2).verdict.reason,
              "the kernel is locked down (confidentiality)");
}

}  // namespace

}  // namespace adda
