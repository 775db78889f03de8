// SPDX-License-Identifier: GPL-2.0-or-later
// The card's register on Linux over a stand-in sysfs tree of plain files, with the processor's
// port instructions and the capability calls replaced by fakes: which file and offset are
// used, what is written and read, when a port may be granted, when capabilities go, and how
// each refusal or failure ends the program. No real port and no real sysfs file is touched.
#include "backends/linux/linux_card_ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/linux/libpci_bus.h"
#include "emulation/pci_bios.h"
#include "pci/pci_card.h"
#include "services/bios.h"
#include "tests/support/scripted_bios.h"
#include "tests/support/temp_dir.h"

namespace adda {

namespace {

namespace fs = std::filesystem;

// Everything the backend asked of the kernel and the processor, in order; also printed to
// stderr when echo_events is set, so that a death test sees any call at all.
struct Events : std::vector<std::string> {
    void push_back(const std::string& event);
    void emplace_back(const char* event) { push_back(event); }
};
Events events;
bool echo_events = false;
void Events::push_back(const std::string& event) {
    if (echo_events) {
        std::fprintf(stderr, "called: %s\n", event.c_str());
    }
    std::vector<std::string>::push_back(event);
}
int open_errno = 0;           // nonzero: open fails with it
int grant_errno = 0;          // what ioperm answers
int transfer_errno = 0;       // nonzero: the next transfer fails with it
ssize_t transfer_short = -1;  // 0 or 1: the next transfer moves that many bytes

std::string hex_bytes(const void* buf, std::size_t n) {
    std::string s;
    char part[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(part, sizeof part, "%02x", static_cast<const unsigned char*>(buf)[i]);
        s += part;
    }
    return s;
}

bool injected_failure(ssize_t& result) {
    if (transfer_errno != 0) {
        errno = transfer_errno;
        result = -1;
        return true;
    }
    if (transfer_short >= 0) {
        result = transfer_short;
        return true;
    }
    return false;
}

const IoResourceCalls recording_files{
    [](const char* path) {
        events.push_back("open " + fs::path(path).parent_path().filename().string() + "/" +
                         fs::path(path).filename().string());
        if (open_errno != 0) {
            errno = open_errno;
            return -1;
        }
        return ::open(path, O_RDWR | O_CLOEXEC);
    },
    [](int fd, void* buf, std::size_t count, off_t offset) -> ssize_t {
        events.push_back("R " + std::to_string(offset) + " " + std::to_string(count));
        ssize_t result = 0;
        return injected_failure(result) ? result : ::pread(fd, buf, count, offset);
    },
    [](int fd, const void* buf, std::size_t count, off_t offset) -> ssize_t {
        events.push_back("W " + std::to_string(offset) + " " + hex_bytes(buf, count));
        ssize_t result = 0;
        return injected_failure(result) ? result : ::pwrite(fd, buf, count, offset);
    },
    ::close,
};

const X86Ports fake_x86{
    [](std::uint16_t port) {
        events.push_back("grant " + std::to_string(port));
        return grant_errno;
    },
    [](std::uint16_t port, std::uint16_t word) {
        events.push_back("out " + std::to_string(port) + " " + std::to_string(word));
    },
    [](std::uint16_t port) -> std::uint16_t {
        events.push_back("in " + std::to_string(port));
        return 0x0ABC;
    },
};

const CapabilityCalls fake_caps{
    [] {
        events.emplace_back("raise");
        return 0;
    },
    [] {
        events.emplace_back("drop");
        return 0;
    },
};

constexpr std::uint64_t kIo = 0x40101;
constexpr std::uint64_t kMem = 0x40200;

// A stand-in for /sys/bus/pci/devices: a folder per device with its resource table and a
// plain file for each BAR.
class SysfsTree : public ::testing::Test {
  protected:
    void SetUp() override {
        events.clear();
        open_errno = grant_errno = transfer_errno = 0;
        transfer_short = -1;
        // The card at 01:04.0, its register in BAR 2; another device's I/O range at D000, and
        // one whose memory BAR and I/O range come before the card's in name order.
        device("0000:00:1f.0", {{0xe000, 0xe0ff, kMem}, {}, {}, {}, {0xf000, 0xf01f, kIo}});
        device("0000:01:04.0", {{0xfeb00000, 0xfeb00fff, kMem}, {}, {0xe000, 0xe01f, kIo}},
               0x02006666);
        device("0000:02:00.0", {{}, {0xd000, 0xd007, kIo}});
    }

    // The card as discovery leaves it: its slot, the BAR its I/O base came from, and the
    // kernel's lines for its BARs.
    static CardPlace card(const KernelBars& bars, const std::optional<unsigned>& bar_read = 2) {
        return CardPlace{CardSlot{0, {1, 4, 0}}, bar_read, bars};
    }
    static KernelBars usual() {
        return KernelBars{{{0xfeb00000, 0xfeb00fff, kMem}, {}, {0xe000, 0xe01f, kIo}}};
    }
    LinuxCardPorts ports_for(std::optional<CardPlace> place, const std::string& root = "") {
        return LinuxCardPorts([place] { return place; }, root.empty() ? root_ : root,
                              recording_files, fake_x86, fake_caps);
    }
    // A function's folder: its configuration space (identifiers, and BARs as the kernel
    // placed them), its resource table and a plain file for each BAR.
    void device(const std::string& name, const std::vector<KernelBar>& bars,
                std::uint32_t ids = 0x00011234) {
        const fs::path dir = fs::path(root_) / name;
        fs::create_directories(dir);
        std::string config(256, '\0');
        const auto put32 = [&](unsigned offset, std::uint32_t value) {
            for (unsigned i = 0; i < 4; ++i) {
                config[offset + i] = static_cast<char>(value >> (8 * i));
            }
        };
        put32(0, ids);
        std::ofstream table(dir / "resource");
        for (std::size_t n = 0; n < 13; ++n) {
            const KernelBar bar = n < bars.size() ? bars[n] : KernelBar{};
            char line[80];
            std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
                          static_cast<unsigned long long>(bar.start),
                          static_cast<unsigned long long>(bar.end),
                          static_cast<unsigned long long>(bar.flags));
            table << line;
            if (n < 6 && bar.flags != 0) {
                std::ofstream(dir / ("resource" + std::to_string(n)))
                    << std::string(bar.end - bar.start + 1, '\0');
                put32(
                    0x10 + 4 * static_cast<unsigned>(n),
                    static_cast<std::uint32_t>(bar.start | ((bar.flags & kIoResourceIo) ? 1 : 0)));
            }
        }
        std::ofstream(dir / "config", std::ios::binary) << config;
    }
    // Every file of the tree, by path, with its bytes.
    std::map<std::string, std::string> tree_bytes() const {
        std::map<std::string, std::string> all;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (entry.is_regular_file()) {
                all[entry.path().string()] = file_bytes(fs::relative(entry.path(), root_).string());
            }
        }
        return all;
    }
    std::string file_bytes(const std::string& relative) const {
        std::ifstream in(fs::path(root_) / relative, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    TempDir dir_{"adda-sysfs"};
    const std::string root_ = dir_.path() + "/devices";
};

TEST_F(SysfsTree, EachAccessIsOneTwoByteTransferAtItsOffsetAfterTheCapabilitiesAreGone) {
    {
        std::fstream bar(fs::path(root_) / "0000:01:04.0/resource2",
                         std::ios::in | std::ios::out | std::ios::binary);
        bar.seekp(14);
        bar.write("\xbc\x0a", 2);
    }
    LinuxCardPorts ports = ports_for(card(usual()));
    EXPECT_EQ(ports.read16(0xE00E), 0x0ABC) << "little-endian, as inw gives it";
    for (std::uint16_t word : {0x0081, 0x0001, 0x1001, 0x0001}) {
        ports.write16(0xE00E, word);
    }
    EXPECT_EQ(ports.read16(0xE00E), 0x0001);
    const std::vector<std::string> expected{"open 0000:01:04.0/resource2",
                                            "drop",
                                            "R 14 2",
                                            "W 14 8100",
                                            "W 14 0100",
                                            "W 14 0110",
                                            "W 14 0100",
                                            "R 14 2"};
    EXPECT_EQ(events, expected) << "the file is opened once, the ports are never used";
    std::string bytes(32, '\0');
    bytes[14] = '\x01';
    EXPECT_EQ(file_bytes("0000:01:04.0/resource2"), bytes);
}

// Whatever configuration space said, a port that no I/O BAR of the card holds, as the kernel
// lists the card's BARs, is refused with one line before any file is opened or any port
// granted (the fakes would print their calls), and every file of the tree keeps its bytes.
TEST_F(SysfsTree, APortThatIsNotInTheCardsOwnIoBarIsRefusedUntouched) {
    struct Case {
        const char* what;
        std::optional<CardPlace> place;
        std::uint16_t port;
        const char* why;  // a regular expression
    };
    const KernelBars conflict{{{0xfeb00000, 0xfeb00fff, kMem}, {}, {0xd000, 0xd01f, kIo}}};
    const KernelBars memory_only{{{}, {}, {0xfeb0e000, 0xfeb0efff, kMem}}};
    const Case cases[] = {
        {"the kernel moved the card's BAR; E000 is another device's", card(conflict), 0xE000,
         "I/O port E000h is not reached for the card at 0000:01:04.0: the kernel placed the "
         "card's BAR 2 at D000, not E000"},
        {"a memory BAR's low word; E000 is another device's", card(memory_only), 0xE000,
         "I/O port E000h is not reached for the card at 0000:01:04.0: the card's BAR 2 is a "
         "memory range"},
        {"another device's I/O range", card(usual()), 0xD000,
         "I/O port D000h is not reached for the card at 0000:01:04.0: the kernel placed the "
         "card's BAR 2 at E000, not D000"},
        {"no discovery read a card", std::nullopt, 0xE000,
         "I/O port E000h is not reached: no discovery has told which PCI function is the card"},
        {"the card's lines unreadable", CardPlace{CardSlot{0, {1, 4, 0}}, 2, std::nullopt}, 0xE000,
         "I/O port E000h is not reached for the card at 0000:01:04.0: the kernel's resource "
         "lines for the card \\(.*/0000:01:04.0/resource\\) cannot be read"},
    };
    const std::map<std::string, std::string> before = tree_bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                echo_events = true;
                LinuxCardPorts ports = ports_for(c.place);
                ports.write16(c.port, 0x0081);
                std::exit(0);
            },
            ::testing::ExitedWithCode(4),
            std::string("^adda_test: ") + c.why + "; nothing was written to the port\n$");
    }
    EXPECT_EQ(tree_bytes(), before);
}

// When the card's own file is not there (no sysfs, /proc only) or cannot be opened, the port
// fallback grants the two bytes, inside the card's own I/O BAR, with CAP_SYS_RAWIO raised for
// that call only; then every capability goes before the first access.
TEST_F(SysfsTree, PortIoIsTheFallbackWhereTheCardsFileIsMissingOrCannotBeOpened) {
    struct Case {
        const char* what;
        std::string root;
        int open_err;
    };
    const Case cases[] = {
        {"no such file", root_ + "/missing", 0},
        {"the file cannot be opened", root_, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        open_errno = c.open_err;
        LinuxCardPorts ports = ports_for(card(usual()), c.root);
        ports.write16(0xE00E, 0x0081);
        EXPECT_EQ(ports.read16(0xE00E), 0x0ABC);
        const std::vector<std::string> expected{"open 0000:01:04.0/resource2",
                                                "raise",
                                                "grant 57358",
                                                "drop",
                                                "out 57358 129",
                                                "in 57358"};
        EXPECT_EQ(events, expected);
    }
}

// Each failure ends the program in a child process, with status 4 and one line.
TEST_F(SysfsTree, EachRefusalAndFailureEndsWithALineThatSaysWhy) {
    struct Case {
        const char* what;
        std::uint16_t port;
        std::string root;
        int open_err;
        int grant_err;
        int transfer_err;
        ssize_t transfer_moved;
        const char* line;  // a regular expression
    };
    const std::string missing = root_ + "/missing";
    const Case cases[] = {
        {"file refused, ports refused", 0xE000, root_, EACCES, EPERM, 0, -1,
         "no access to the card's register at I/O port E000h: .*/0000:01:04.0/resource2 refused "
         "it \\(Permission denied\\), and x86 port I/O was refused too \\(Operation not "
         "permitted\\); join the group 'adda' .*sudo adduser \\$USER adda.*, or run as root"},
        {"file refused, no ioperm in the kernel", 0xE000, root_, EPERM, ENOSYS, 0, -1,
         "refused it \\(Operation not permitted\\), and the running kernel has no x86 port I/O "
         "\\(CONFIG_X86_IOPL_IOPERM\\); join the group 'adda'"},
        {"no file, no ioperm in the kernel", 0xE000, missing, 0, ENOSYS, 0, -1,
         "register at I/O port E000h cannot be reached: .*/missing/0000:01:04.0/resource2 cannot "
         "be opened \\(No such file or directory\\), and the running kernel has no x86 port I/O "
         "\\(CONFIG_X86_IOPL_IOPERM\\)"},
        {"no file, ioperm refused", 0xE000, missing, 0, EPERM, 0, -1,
         "no access to I/O port E000h-E001h \\(Operation not permitted\\): run as root, or grant "
         "the program port access with: setcap cap_sys_rawio\\+ep /"},
        {"locked down", 0xE000, root_, 0, 0, EPERM, -1,
         "the kernel is locked down: it refused the write of I/O port E000h through "
         ".*/0000:01:04.0/resource2 \\(Operation not permitted\\) although the file opened"},
        {"card removed, write", 0xE000, root_, 0, 0, ENODEV, -1,
         "the card is gone: write of I/O port E000h through .*resource2 failed \\(No such "
         "device\\)"},
        {"card removed, I/O error", 0xE000, root_, 0, 0, EIO, -1,
         "the card is gone: write .*\\(Input/output error\\)"},
        {"short transfer", 0xE000, root_, 0, 0, 0, 1,
         "the card is gone: write of I/O port E000h through .*resource2 moved 1 of 2 bytes"},
        {"nothing moved", 0xE000, root_, 0, 0, 0, 0,
         "the card is gone: write .*moved 0 of 2 bytes"},
        {"past the end of the I/O space", 0xFFFF, root_, 0, 0, 0, -1, "FFFFh runs past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                open_errno = c.open_err;
                grant_errno = c.grant_err;
                transfer_errno = c.transfer_err;
                transfer_short = c.transfer_moved;
                LinuxCardPorts ports = ports_for(card(usual()), c.root);
                ports.write16(c.port, 0x0081);
                std::exit(0);
            },
            ::testing::ExitedWithCode(4), c.line);
    }
}

TEST_F(SysfsTree, AFailedReadIsNeverAValue) {
    EXPECT_EXIT(
        {
            LinuxCardPorts ports = ports_for(card(usual()));
            ports.write16(0xE000, 0x0081);
            transfer_short = 1;
            const std::uint16_t word = ports.read16(0xE000);
            std::fprintf(stderr, "read %04X\n", word);
            std::exit(0);
        },
        ::testing::ExitedWithCode(4), "the card is gone: read of I/O port E000h .*moved 1 of 2");
}

TEST_F(SysfsTree, AnotherPortAfterTheRouteIsHeldEndsTheProgramUntouched) {
    EXPECT_EXIT(
        {
            LinuxCardPorts ports = ports_for(card(usual()));
            ports.write16(0xE000, 0x0081);
            ports.write16(0xE002, 0x0081);
            std::exit(0);
        },
        ::testing::ExitedWithCode(4), "moved from E000h to E002h");
}

// The kernel's lines for the card's BARs, as libpci reads the card's resource file over the
// same tree that discovery used, and the card's slot and BAR as discovery left them.
TEST_F(SysfsTree, TheBusThatFoundTheCardGivesItsSlotBarAndTheKernelsLines) {
    std::unique_ptr<LibpciBus> bus = LibpciBus::open_sysfs(fs::path(root_).parent_path());
    ASSERT_NE(bus, nullptr);
    PciBios bios(*bus);
    use_bios(&bios);
    std::uint16_t addr = 0;
    std::uint16_t irq = 0;
    EXPECT_EQ(GetPCICardInfo(CARD_DEVICE_ID, &addr, &irq), 0);
    use_bios(nullptr);
    EXPECT_EQ(addr, 0xE000);
    ASSERT_TRUE(bus->last_bar_read().has_value());
    EXPECT_EQ(slot_name(bus->last_bar_read()->slot), "0000:01:04.0");
    EXPECT_EQ(bus->last_bar_read()->bar, 2U);
    const std::optional<KernelBars> bars = bus->kernel_bars(bus->last_bar_read()->slot);
    ASSERT_TRUE(bars.has_value());
    const KernelBars expected = usual();
    for (unsigned n = 0; n < kCardBarCount; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ((*bars)[n].start, expected[n].start);
        EXPECT_EQ((*bars)[n].end, expected[n].end);
        EXPECT_EQ((*bars)[n].flags, expected[n].flags);
    }
    fs::remove(fs::path(root_) / "0000:02:00.0/resource");
    EXPECT_FALSE(bus->kernel_bars(CardSlot{0, {2, 0, 0}}).has_value()) << "no such file";
}

// Where libpci has no kernel flags for the BARs (/proc/bus/pci, a dump), the BAR's own I/O-space
// bit says which is an I/O range, and the flag bits are not taken for address bits.
TEST(LibpciBus, WithoutTheKernelsFlagsTheBarsIoBitSaysWhatItIs) {
    std::unique_ptr<LibpciBus> bus =
        LibpciBus::open_dump(std::string(ADDA_FIXTURES) + "/two_domains.dump");
    ASSERT_NE(bus, nullptr);
    const std::optional<KernelBars> bars = bus->kernel_bars(CardSlot{0, {1, 4, 0}});
    ASSERT_TRUE(bars.has_value());
    EXPECT_EQ((*bars)[0].start, 0xFEB00000U);
    EXPECT_EQ((*bars)[0].flags, kIoResourceMem);
    EXPECT_EQ((*bars)[2].start, 0xE000U);
    EXPECT_EQ((*bars)[2].flags, kIoResourceIo);
    EXPECT_EQ((*bars)[1].flags, 0U) << "an empty BAR is no range";
    EXPECT_FALSE(bus->kernel_bars(CardSlot{2, {1, 4, 0}}).has_value()) << "no such function";
}

// CapEff and CapPrm from /proc/self/status, and whether CapInh is zero.
struct Caps {
    std::uint64_t effective = ~0ULL;
    std::uint64_t permitted = ~0ULL;
    std::uint64_t inheritable = ~0ULL;
};
Caps caps_now() {
    std::ifstream status("/proc/self/status");
    std::string line;
    Caps caps;
    while (std::getline(status, line)) {
        const auto value = [&] {
            return std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
        };
        if (line.rfind("CapEff:", 0) == 0) {
            caps.effective = value();
        } else if (line.rfind("CapPrm:", 0) == 0) {
            caps.permitted = value();
        } else if (line.rfind("CapInh:", 0) == 0) {
            caps.inheritable = value();
        }
    }
    return caps;
}

constexpr std::uint64_t kRawIo = 1ULL << 17;  // CAP_SYS_RAWIO
Caps at_start;
Caps at_grant;
Caps at_first_access;
bool accessed = false;
const X86Ports watching_x86{[](std::uint16_t) {
                                at_grant = caps_now();
                                return 0;
                            },
                            [](std::uint16_t, std::uint16_t) {
                                if (!accessed) {
                                    at_first_access = caps_now();
                                    accessed = true;
                                }
                            },
                            fake_x86.in16};

// The real capability calls, as the kernel sees them: after the start, nothing effective and
// only CAP_SYS_RAWIO permitted; CAP_SYS_RAWIO effective for the grant alone; nothing at all at
// the first access. Only a process that starts with CAP_SYS_RAWIO can show it.
TEST_F(SysfsTree, CapSysRawioIsEffectiveForTheGrantAloneAndGoneAtTheFirstAccess) {
    if ((caps_now().permitted & kRawIo) == 0) {
        GTEST_SKIP() << "this process has no CAP_SYS_RAWIO to give up (run as root to check)";
    }
    EXPECT_EXIT(
        {
            if (secure_process_start(true) >= 0) {
                std::exit(5);
            }
            at_start = caps_now();
            LinuxCardPorts ports([] { return std::optional<CardPlace>(card(usual())); },
                                 root_ + "/missing", recording_files, watching_x86);
            ports.write16(0xE000, 0x0081);
            std::fprintf(stderr, "start %llx/%llx grant %llx/%llx access %llx/%llx/%llx\n",
                         static_cast<unsigned long long>(at_start.effective),
                         static_cast<unsigned long long>(at_start.permitted),
                         static_cast<unsigned long long>(at_grant.effective),
                         static_cast<unsigned long long>(at_grant.permitted),
                         static_cast<unsigned long long>(at_first_access.effective),
                         static_cast<unsigned long long>(at_first_access.permitted),
                         static_cast<unsigned long long>(at_first_access.inheritable));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "start 0/20000 grant 20000/20000 access 0/0/0\n");
}

}  // namespace

}  // namespace adda
