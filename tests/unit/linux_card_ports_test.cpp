// SPDX-License-Identifier: GPL-2.0-or-later
// The card's register on Linux over a stand-in sysfs tree of plain files, with the processor's
// port instructions and the capability calls replaced by fakes in the host's table: which file
// and offset are used, what is written and read, when a port may be granted, when capabilities
// go, and the line and status of each refusal or failure, thrown as a RunFailure that a child
// process ends with as the run would. No real port and no real sysfs file is touched.
#include "pc/linux/linux_card_ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulation/pci_bios.h"
#include "host/host_calls.h"
#include "host/privilege.h"
#include "pc/linux/kernel_facts.h"
#include "pc/linux/libpci_bus.h"
#include "pci/pci_card.h"
#include "services/bios.h"
#include "services/card_identity.h"
#include "tests/support/run_failure_exit.h"
#include "tests/support/scripted_bios.h"
#include "tests/support/temp_dir.h"

namespace adda {

namespace {

// The card's identifiers as the first dword of its configuration space.
constexpr std::uint32_t kCardIds = std::uint32_t{kCardDeviceId} << 16 | kCardVendorId;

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
    // Holding the card's folder opens nothing that could reach a device.
    if (echo_events && event.rfind("hold ", 0) != 0) {
        std::fprintf(stderr, "called: %s\n", event.c_str());
    }
    std::vector<std::string>::push_back(event);
}
int open_errno = 0;                // nonzero: open fails with it
int grant_errno = 0;               // what ioperm answers
bool rawio_permitted_now = false;  // CAP_SYS_RAWIO in the permitted set
int kernel_looks = 0;              // the times the kernel's configuration was asked for ioperm
int transfer_errno = 0;            // nonzero: the next transfer fails with it
ssize_t transfer_short = -1;       // 0 or 1: the next transfer moves that many bytes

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

// Runs between resolving the card's folder and holding it: a test swaps the tree there.
std::function<void()> after_resolve;
// Runs just before the BAR file is opened for writing, after the route looked at it.
std::function<void()> before_rdwr_open;
int resource_fd = -1;  // the descriptor of the BAR file opened for the register

// The host's own calls, with the card's files recorded and made to fail, and fakes in place of
// the processor's port instructions and the capability calls.
const HostCalls recording_host = [] {
    HostCalls calls = system_host_calls();
    calls.realpath = [](const char* path, std::string& real) {
        const bool ok = system_host_calls().realpath(path, real);
        const int err = errno;
        if (after_resolve) {
            after_resolve();
        }
        errno = err;
        return ok;
    };
    calls.open = [](const char* path, int flags, mode_t mode) {
        if ((flags & (O_PATH | O_DIRECTORY)) == (O_PATH | O_DIRECTORY)) {
            events.push_back("hold " + fs::path(path).filename().string());
        }
        return system_host_calls().open(path, flags, mode);
    };
    calls.openat = [](int folder, const char* name, int flags, mode_t mode) {
        // Opened for reading and writing: the BAR file for the register.
        const bool rdwr = (flags & (O_ACCMODE | O_PATH)) == O_RDWR;
        if (rdwr) {
            events.push_back(std::string("open ") + name);
            if (before_rdwr_open) {
                before_rdwr_open();
            }
            if (open_errno != 0) {
                errno = open_errno;
                return -1;
            }
        }
        const int fd = system_host_calls().openat(folder, name, flags, mode);
        if (rdwr) {
            resource_fd = fd;
        }
        return fd;
    };
    calls.faccessat = [](int folder, const char* name, int mode, int flags) {
        if (open_errno != 0) {
            errno = open_errno;
            return -1;
        }
        return system_host_calls().faccessat(folder, name, mode, flags);
    };
    calls.pread = [](int fd, void* buf, std::size_t count, off_t offset) -> ssize_t {
        if (fd != resource_fd) {
            return ::pread(fd, buf, count, offset);
        }
        events.push_back("R " + std::to_string(offset) + " " + std::to_string(count));
        ssize_t result = 0;
        return injected_failure(result) ? result : ::pread(fd, buf, count, offset);
    };
    calls.pwrite = [](int fd, const void* buf, std::size_t count, off_t offset) -> ssize_t {
        if (fd != resource_fd) {
            events.push_back("W to another file");
        }
        events.push_back("W " + std::to_string(offset) + " " + hex_bytes(buf, count));
        ssize_t result = 0;
        return injected_failure(result) ? result : ::pwrite(fd, buf, count, offset);
    };
    calls.ioperm = [](std::uint16_t port) {
        events.push_back("grant " + std::to_string(port));
        return grant_errno;
    };
    calls.out16 = [](std::uint16_t port, std::uint16_t word) {
        events.push_back("out " + std::to_string(port) + " " + std::to_string(word));
    };
    calls.in16 = [](std::uint16_t port) -> std::uint16_t {
        events.push_back("in " + std::to_string(port));
        return 0x0ABC;
    };
    calls.kernel_ioperm = [] {
        ++kernel_looks;
        return KernelIoperm::Built;
    };
    calls.raise_rawio = [] {
        events.emplace_back("raise");
        return 0;
    };
    calls.drop_all_capabilities = [] {
        events.emplace_back("drop");
        return 0;
    };
    calls.rawio_permitted = [] { return rawio_permitted_now; };
    return calls;
}();

constexpr std::uint64_t kIo = 0x40101;
constexpr std::uint64_t kMem = 0x40200;

// A stand-in for /sys/bus/pci/devices: a folder per device with its resource table and a
// plain file for each BAR.
class SysfsTree : public ::testing::Test {
  protected:
    void SetUp() override {
        events.clear();
        open_errno = grant_errno = transfer_errno = 0;
        rawio_permitted_now = false;
        kernel_looks = 0;
        transfer_short = -1;
        resource_fd = -1;
        after_resolve = nullptr;
        before_rdwr_open = nullptr;
        build_tree();
    }

    void build_tree() {
        fs::remove_all(dir_.path());
        fs::create_directories(dir_.path());
        // The card at 01:04.0, its register in BAR 2; another device's I/O range at D000, and
        // one whose memory BAR and I/O range come before the card's in name order.
        device("0000:00:1f.0", {{0xe000, 0xe0ff, kMem}, {}, {}, {}, {0xf000, 0xf01f, kIo}});
        device("0000:01:04.0", {{0xfeb00000, 0xfeb00fff, kMem}, {}, {0xe000, 0xe01f, kIo}},
               kCardIds);
        device("0000:02:00.0", {{}, {0xd000, 0xd007, kIo}});
    }

    // The card as discovery leaves it: its slot, the BAR its I/O base came from, and the
    // identifiers it was found by.
    static DiscoveredCard card(const std::optional<unsigned>& bar_read = 2) {
        return DiscoveredCard{PciAddress{0, {1, 4, 0}}, bar_read, kCardVendorId, kCardDeviceId};
    }
    static KernelBars usual() {
        return KernelBars{{{0xfeb00000, 0xfeb00fff, kMem}, {}, {0xe000, 0xe01f, kIo}}};
    }
    LinuxCardPorts ports_for(std::optional<DiscoveredCard> place, const std::string& root = "") {
        return LinuxCardPorts([place] { return place; }, root.empty() ? root_ : root);
    }
    // One line of a resource table, in the kernel's own layout.
    static std::string kernel_line(const KernelBar& bar) {
        char line[80];
        std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
                      static_cast<unsigned long long>(bar.start),
                      static_cast<unsigned long long>(bar.end),
                      static_cast<unsigned long long>(bar.flags));
        return line;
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
        put32(4, 0x00000003);  // I/O and memory decoding on, as the firmware leaves a card
        char id[16];
        std::snprintf(id, sizeof id, "0x%04x\n", ids & 0xFFFF);
        std::ofstream(dir / "vendor") << id;
        std::snprintf(id, sizeof id, "0x%04x\n", ids >> 16);
        std::ofstream(dir / "device") << id;
        std::ofstream table(dir / "resource");
        for (std::size_t n = 0; n < 13; ++n) {
            const KernelBar bar = n < bars.size() ? bars[n] : KernelBar{};
            table << kernel_line(bar);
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
    // The card's resource table alone, as a kernel that placed its BARs so would list them.
    void card_table(const KernelBars& bars) {
        std::ofstream table(fs::path(root_) / "0000:01:04.0/resource");
        for (const KernelBar& bar : bars) {
            table << kernel_line(bar);
        }
    }
    // One BAR dword of the card's configuration space, as discovery reads it.
    void card_config_bar(unsigned n, std::uint32_t value) {
        std::fstream config(fs::path(root_) / "0000:01:04.0/config",
                            std::ios::in | std::ios::out | std::ios::binary);
        config.seekp(0x10 + 4 * n);
        for (unsigned i = 0; i < 4; ++i) {
            config.put(static_cast<char>(value >> (8 * i)));
        }
    }
    // The card's PCI command register.
    void card_command(std::uint16_t value) {
        std::fstream config(fs::path(root_) / "0000:01:04.0/config",
                            std::ios::in | std::ios::out | std::ios::binary);
        config.seekp(kPciCommandOffset);
        config.put(static_cast<char>(value & 0xFF));
        config.put(static_cast<char>(value >> 8));
    }
    // The bytes of every file under the test's folder, wherever a rename put them.
    std::multiset<std::string> all_bytes() const {
        std::multiset<std::string> all;
        for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                std::ifstream in(entry.path(), std::ios::binary);
                all.insert({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
            }
        }
        return all;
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
    const SwappedHostCalls swapped_{recording_host};
};

TEST_F(SysfsTree, EachAccessIsOneTwoByteTransferAtItsOffsetAfterTheCapabilitiesAreGone) {
    {
        std::fstream bar(fs::path(root_) / "0000:01:04.0/resource2",
                         std::ios::in | std::ios::out | std::ios::binary);
        bar.seekp(14);
        bar.write("\xbc\x0a", 2);
    }
    // A register 14 bytes into the BAR: the offset in the file is the port less the BAR's start.
    card_config_bar(2, 0xE00F);
    LinuxCardPorts ports = ports_for(card());
    EXPECT_EQ(ports.read16(0xE00E), 0x0ABC) << "little-endian, as inw gives it";
    for (std::uint16_t word : {0x0081, 0x0001, 0x1001, 0x0001}) {
        ports.write16(0xE00E, word);
    }
    EXPECT_EQ(ports.read16(0xE00E), 0x0001);
    const std::vector<std::string> expected{
        "hold 0000:01:04.0", "open resource2", "drop",      "R 14 2", "W 14 8100",
        "W 14 0100",         "W 14 0110",      "W 14 0100", "R 14 2"};
    EXPECT_EQ(events, expected) << "the file is opened once, the ports are never used";
    EXPECT_EQ(kernel_looks, 0)
        << "a card its file serves costs no look at the kernel's configuration";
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
        std::optional<DiscoveredCard> place;
        std::optional<KernelBars> table;  // the card's resource lines; nullopt: no such file
        std::uint16_t port;
        const char* why;  // a regular expression
    };
    const KernelBars conflict{{{0xfeb00000, 0xfeb00fff, kMem}, {}, {0xd000, 0xd01f, kIo}}};
    const KernelBars memory_only{{{}, {}, {0xfeb0e000, 0xfeb0efff, kMem}}};
    const Case cases[] = {
        {"the kernel moved the card's BAR; E000 is another device's", card(), conflict, 0xE000,
         "I/O port E000h is not reached for the card at 0000:01:04.0: the kernel placed the "
         "card's BAR 2 at D000, not E000"},
        {"a memory BAR's low word; E000 is another device's", card(), memory_only, 0xE000,
         "I/O port E000h is not reached for the card at 0000:01:04.0: the card's BAR 2 is a "
         "memory range"},
        {"no discovery read a card", std::nullopt, usual(), 0xE000,
         "I/O port E000h is not reached: no discovery has told which PCI function is the card"},
        {"the card's lines unreadable", card(), std::nullopt, 0xE000,
         "I/O port E000h is not reached for the card at 0000:01:04.0: "
         ".*/0000:01:04.0/resource cannot be read \\(No such file or directory\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.table) {
            card_table(*c.table);
        } else {
            fs::remove(fs::path(root_) / "0000:01:04.0/resource");
        }
        const std::map<std::string, std::string> before = tree_bytes();
        EXPECT_EXIT(exit_on_run_failure([&] {
                        echo_events = true;
                        LinuxCardPorts ports = ports_for(c.place);
                        ports.write16(c.port, 0x0081);
                        std::exit(0);
                    }),
                    ::testing::ExitedWithCode(4),
                    std::string("^adda_test: ") + c.why + "; nothing was written to the port\n$");
        EXPECT_EQ(tree_bytes(), before);
    }
}

// The route trusts the card's folder, held, not the slot's name: a function that is gone or is
// another device since discovery, a configuration that no longer gives the I/O base shown, a BAR
// file that is a link or no file of the folder, and a folder swapped between resolving its
// name and holding it, each fail the run with one line before anything is opened for writing
// or granted, and every file of the tree keeps its bytes.
TEST_F(SysfsTree, ACardGoneOrReplacedSinceDiscoveryIsRefusedUntouched) {
    const fs::path card_dir = fs::path(root_) / "0000:01:04.0";
    const fs::path other_dir = fs::path(root_) / "0000:02:00.0";
    struct Case {
        const char* what;
        std::function<void()> change;  // done before the route is chosen
        std::function<void()> swap;    // done between resolving and holding the folder
        std::uint16_t port;
        const char* line;  // a regular expression, after the program's name
    };
    const auto replace_card_by_other = [&] {
        fs::rename(card_dir, fs::path(dir_.path()) / "old-card");
        fs::rename(other_dir, card_dir);
    };
    const Case cases[] = {
        {"the card removed", [&] { fs::remove_all(card_dir); }, nullptr, 0xE000,
         "the card in 0000:01:04.0 is no longer there"},
        {"another device in the slot", replace_card_by_other, nullptr, 0xE000,
         "the card in 0000:01:04.0 is now another device \\(1234:0001\\)"},
        {"the slot's name a link to another device's folder",
         [&] {
             fs::rename(card_dir, fs::path(dir_.path()) / "old-card");
             fs::create_directory_symlink(other_dir, card_dir);
         },
         nullptr, 0xE000, "the card in 0000:01:04.0 is no longer there"},
        {"the folder swapped for a link after resolving", nullptr,
         [&] {
             fs::rename(card_dir, fs::path(dir_.path()) / "old-card");
             fs::create_directory_symlink(fs::path(dir_.path()) / "old-card", card_dir);
         },
         0xE000, "the card in 0000:01:04.0 is no longer there"},
        {"another device's folder swapped in after resolving", nullptr, replace_card_by_other,
         0xE000, "the card in 0000:01:04.0 is now another device \\(1234:0001\\)"},
        {"the BAR moved in configuration space", nullptr, nullptr, 0xD000,
         "the card in 0000:01:04.0 now gives the I/O base E000h, not the D000h the menu "
         "showed: start the program again"},
        {"resource2 a link to another device's BAR file",
         [&] {
             fs::remove(card_dir / "resource2");
             fs::create_symlink(other_dir / "resource1", card_dir / "resource2");
         },
         nullptr, 0xE000,
         "I/O port E000h is not reached for the card at 0000:01:04.0: .*/0000:01:04.0/resource2 "
         "is a symbolic link, not the kernel's file for the card's BAR 2; nothing was written to "
         "the port"},
        {"resource2 a FIFO",
         [&] {
             fs::remove(card_dir / "resource2");
             ASSERT_EQ(mkfifo((card_dir / "resource2").c_str(), 0600), 0);
         },
         nullptr, 0xE000,
         "I/O port E000h is not reached for the card at 0000:01:04.0: .*/resource2 is not a "
         "file of the card's own folder, not the kernel's file for the card's BAR 2; nothing was "
         "written to the port"},
        {"vendor unreadable", [&] { fs::remove(card_dir / "vendor"); }, nullptr, 0xE000,
         "the card in 0000:01:04.0 is no longer there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build_tree();
        if (c.change) {
            c.change();
        }
        const std::multiset<std::string> before = all_bytes();
        // The fakes print every open for writing, write and grant: the line must be alone.
        EXPECT_EXIT(exit_on_run_failure([&] {
                        after_resolve = c.swap;
                        echo_events = true;
                        LinuxCardPorts ports = ports_for(card());
                        ports.write16(c.port, 0x0081);
                        std::exit(0);
                    }),
                    ::testing::ExitedWithCode(4), std::string("^adda_test: ") + c.line + "\n$");
        EXPECT_EQ(all_bytes(), before);
    }
}

// A card that does not decode its I/O space (command register bit 0 clear, as a card hot-plugged
// with no driver is left) reads FFFFh at every port: it is refused with one line that names the
// setpci command for its slot, before anything is opened for writing or granted, on either
// route, and its configuration space keeps every byte. Bit 0 alone decides.
TEST_F(SysfsTree, ACardThatDoesNotDecodeItsIoPortsIsRefusedWithTheFix) {
    struct Case {
        std::uint16_t command;
        bool file;  // the card's resource2 is there
        bool refused;
    };
    const Case cases[] = {
        {0x0000, true, true},  {0x0002, true, true},   {0x0406, false, true},
        {0x0001, true, false}, {0x0007, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        build_tree();
        if (!c.file) {
            fs::remove(fs::path(root_) / "0000:01:04.0/resource2");
        }
        card_command(c.command);
        const std::map<std::string, std::string> before = tree_bytes();
        char line[400];
        std::snprintf(line, sizeof line,
                      "^adda_test: I/O port E000h is not reached for the card at 0000:01:04.0: "
                      "the card does not decode its I/O ports \\(its PCI command register "
                      "reads %04Xh, I/O space bit 0 clear\\), so every read would give FFFFh; "
                      "turn its I/O decoding on as root with setpci -s 0000:01:04.0 "
                      "COMMAND=0x1:0x1; nothing was written to the port\n$",
                      c.command);
        EXPECT_EXIT(exit_on_run_failure([&] {
                        echo_events = true;
                        LinuxCardPorts ports = ports_for(card());
                        ports.write16(0xE000, 0x0081);
                        std::fprintf(stderr, "reached the register\n");
                        std::exit(0);
                    }),
                    ::testing::ExitedWithCode(c.refused ? 4 : 0),
                    c.refused ? std::string(line) : std::string("reached the register\n$"));
        if (c.refused) {
            EXPECT_EQ(tree_bytes(), before);
        }
    }
}

// A BAR file swapped for another file between the look and the open is not the file looked at:
// nothing is written through it.
TEST_F(SysfsTree, ABarFileSwappedAfterItWasLookedAtIsRefusedUnwritten) {
    const fs::path card_dir = fs::path(root_) / "0000:01:04.0";
    const std::multiset<std::string> before = all_bytes();
    EXPECT_EXIT(
        exit_on_run_failure([&] {
            before_rdwr_open = [&] {
                fs::rename(fs::path(root_) / "0000:02:00.0/resource1", card_dir / "resource2");
            };
            echo_events = true;
            LinuxCardPorts ports = ports_for(card());
            ports.write16(0xE000, 0x0081);
            std::exit(0);
        }),
        ::testing::ExitedWithCode(4),
        "^called: open resource2\nadda_test: I/O port E000h is not reached for the card at "
        "0000:01:04.0: .*/resource2 changed while it was opened, not the kernel's file for the "
        "card's BAR 2; nothing was written to the port\n$");
    std::multiset<std::string> after = all_bytes();
    EXPECT_EQ(after.size() + 1, before.size()) << "the card's own file was replaced";
    for (const std::string& bytes : after) {
        EXPECT_GT(before.count(bytes), 0U) << "no file changed its bytes";
    }
}

// When the card's own file is not there (no sysfs, /proc only) or cannot be opened, the port
// fallback grants the two bytes, inside the card's own I/O BAR, with CAP_SYS_RAWIO raised for
// that call only; then every capability goes before the first access. A file that refuses a
// process with CAP_SYS_RAWIO is not opened for writing at all: the ports are the route chosen for
// it, as --list says.
TEST_F(SysfsTree, PortIoIsTheFallbackWhereTheCardsFileIsMissingOrCannotBeOpened) {
    struct Case {
        const char* what;
        bool file;
        int open_err;
        bool rawio;
        std::vector<std::string> expected;
    };
    // CAP_SYS_RAWIO is raised for the grant, and goes right after it.
    const std::vector<std::string> granted{"raise", "grant 57358", "drop", "out 57358 129",
                                           "in 57358"};
    const auto after = [&granted](std::vector<std::string> first) {
        first.insert(first.end(), granted.begin(), granted.end());
        return first;
    };
    const Case cases[] = {
        {"no such file", false, 0, false, after({"hold 0000:01:04.0"})},
        {"the file cannot be opened", true, EACCES, false,
         after({"hold 0000:01:04.0", "open resource2"})},
        {"the file refuses a process with CAP_SYS_RAWIO", true, EACCES, true,
         after({"hold 0000:01:04.0"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build_tree();
        if (!c.file) {
            fs::remove(fs::path(root_) / "0000:01:04.0/resource2");
        }
        card_config_bar(2, 0xE00F);
        events.clear();
        open_errno = c.open_err;
        rawio_permitted_now = c.rawio;
        kernel_looks = 0;
        LinuxCardPorts ports = ports_for(card());
        ports.write16(0xE00E, 0x0081);
        EXPECT_EQ(ports.read16(0xE00E), 0x0ABC);
        EXPECT_EQ(events, c.expected);
        EXPECT_EQ(kernel_looks, 1) << "the fallback's probe asks the kernel once";
    }
}

// A second program on the card is refused before it touches the register, whichever route each
// takes: the first holds the card's own folder until it ends, on the resource file's route (the
// file opens) and on the x86 port fallback (the file is refused) alike.
TEST_F(SysfsTree, ASecondProgramOnTheCardEndsWithStatus5BeforeItsFirstAccess) {
    struct Case {
        const char* what;
        bool first_by_file;
        bool second_by_file;
    };
    const Case cases[] = {
        {"both through the resource file", true, true},
        {"both through the x86 port fallback", false, false},
        {"the resource file, then the port fallback", true, false},
        {"the port fallback, then the resource file", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build_tree();
        const fs::path resource = fs::path(root_) / "0000:01:04.0/resource2";
        open_errno = c.first_by_file ? 0 : EACCES;
        LinuxCardPorts first = ports_for(card());
        first.write16(0xE000, 0x0081);
        // The holder by number, command and real user: this test's process.
        std::string comm;
        std::getline(std::ifstream("/proc/self/comm"), comm);
        const passwd* pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        const std::string line = "card 0000:01:04.0 is in use by process " +
                                 std::to_string(getpid()) + " \\(" + comm + ", user " +
                                 pw->pw_name + "\\)";
        EXPECT_EXIT(
            exit_on_run_failure([&] {
                events.clear();
                open_errno = c.second_by_file ? 0 : EACCES;
                echo_events = true;
                LinuxCardPorts second = ports_for(card());
                second.write16(0xE000, 0x1001);
                std::exit(0);
            }),
            ::testing::ExitedWithCode(5),
            std::string(c.second_by_file ? "^called: open resource2\n"
                                         : "^called: open resource2\ncalled: raise\ncalled: "
                                           "grant 57344\ncalled: drop\n") +
                "[^\n]*: " + line + "\n$");
        std::ifstream in(resource, std::ios::binary);
        std::string bytes(2, '\0');
        in.read(bytes.data(), 2);
        EXPECT_EQ(bytes, std::string(c.first_by_file ? "\x81\x00" : "\x00\x00", 2))
            << "the first program's word alone";
    }
}

// Each failure fails the run, caught in a child process that ends with status 4 and one line.
TEST_F(SysfsTree, EachRefusalAndFailureEndsWithALineThatSaysWhy) {
    struct Case {
        const char* what;
        std::uint16_t port;
        bool file;  // the card's resource2 is there
        int open_err;
        int grant_err;
        int transfer_err;
        ssize_t transfer_moved;
        const char* line;  // a regular expression
    };
    const Case cases[] = {
        {"file refused, ports refused", 0xE000, true, EACCES, EPERM, 0, -1,
         "no access to the card's register at I/O port E000h: .*/0000:01:04.0/resource2 refused "
         "it \\(Permission denied\\), and x86 port I/O was refused too \\(Operation not "
         "permitted\\); join the group 'adda' .*sudo adduser @USER@ adda.*, or run as root"},
        {"file refused, no ioperm in the kernel", 0xE000, true, EPERM, ENOSYS, 0, -1,
         "refused it \\(Operation not permitted\\), and the running kernel has no x86 port I/O "
         "\\(CONFIG_X86_IOPL_IOPERM\\); join the group 'adda'"},
        {"no file, no ioperm in the kernel", 0xE000, false, 0, ENOSYS, 0, -1,
         "register at I/O port E000h cannot be reached: .*/0000:01:04.0/resource2 cannot "
         "be opened \\(No such file or directory\\), and the running kernel has no x86 port I/O "
         "\\(CONFIG_X86_IOPL_IOPERM\\)"},
        {"no file, ioperm refused", 0xE000, false, 0, EPERM, 0, -1,
         "no access to I/O port E000h-E001h \\(Operation not permitted\\): run as root, or grant "
         "the program port access with: setcap cap_sys_rawio\\+ep /"},
        {"locked down", 0xE000, true, 0, 0, EPERM, -1,
         "the kernel is locked down: it refused the write of I/O port E000h through "
         ".*/0000:01:04.0/resource2 \\(Operation not permitted\\) although the file opened"},
        {"card removed, write", 0xE000, true, 0, 0, ENODEV, -1,
         "the card is gone: write of I/O port E000h through .*resource2 failed \\(No such "
         "device\\)"},
        {"card removed, I/O error", 0xE000, true, 0, 0, EIO, -1,
         "the card is gone: write .*\\(Input/output error\\)"},
        {"short transfer", 0xE000, true, 0, 0, 0, 1,
         "the card is gone: write of I/O port E000h through .*resource2 moved 1 of 2 bytes"},
        {"nothing moved", 0xE000, true, 0, 0, 0, 0, "the card is gone: write .*moved 0 of 2 bytes"},
        {"past the end of the I/O space", 0xFFFF, true, 0, 0, 0, -1, "FFFFh runs past the end"},
    };
    // The command to join the group names the real user, as the user database has it.
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr) << "the test's own user has no name";
    const std::string user = pw->pw_name;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build_tree();
        if (!c.file) {
            fs::remove(fs::path(root_) / "0000:01:04.0/resource2");
        }
        std::string line = c.line;
        if (const std::size_t at = line.find("@USER@"); at != std::string::npos) {
            line.replace(at, 6, user);
        }
        EXPECT_EXIT(exit_on_run_failure([&] {
                        open_errno = c.open_err;
                        grant_errno = c.grant_err;
                        transfer_errno = c.transfer_err;
                        transfer_short = c.transfer_moved;
                        LinuxCardPorts ports = ports_for(card());
                        ports.write16(c.port, 0x0081);
                        std::exit(0);
                    }),
                    ::testing::ExitedWithCode(4), line);
    }
}

// A name from the user database goes into a command line to copy only when it is a plain
// login name; anything else is left to the shell's $USER.
TEST(UserNameForCommand, APlainLoginNameAsItIsAnythingElseAsUSER) {
    struct Case {
        const char* name;
        const char* shown;
    };
    const Case cases[] = {
        {"alice", "alice"},   {"tech.bench-2_b", "tech.bench-2_b"},
        {nullptr, "$USER"},   {"", "$USER"},
        {"-rf", "$USER"},     {"bob;reboot", "$USER"},
        {"a b", "$USER"},     {"$(id)", "$USER"},
        {"\x1b[2J", "$USER"}, {"m\xc3\xbcller", "$USER"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(none)");
        EXPECT_EQ(user_name_for_command(c.name), c.shown);
    }
}

TEST_F(SysfsTree, AFailedReadIsNeverAValue) {
    EXPECT_EXIT(exit_on_run_failure([&] {
                    LinuxCardPorts ports = ports_for(card());
                    ports.write16(0xE000, 0x0081);
                    transfer_short = 1;
                    const std::uint16_t word = ports.read16(0xE000);
                    std::fprintf(stderr, "read %04X\n", word);
                    std::exit(0);
                }),
                ::testing::ExitedWithCode(4),
                "the card is gone: read of I/O port E000h .*moved 1 of 2");
}

TEST_F(SysfsTree, AnotherPortAfterTheRouteIsHeldEndsTheProgramUntouched) {
    EXPECT_EXIT(exit_on_run_failure([&] {
                    LinuxCardPorts ports = ports_for(card());
                    ports.write16(0xE000, 0x0081);
                    ports.write16(0xE002, 0x0081);
                    std::exit(0);
                }),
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
    std::int16_t bar = -1;
    std::uint16_t pciaddr = 0;
    EXPECT_EQ(GetPCICardInfoBar(CARD_DEVICE_ID, &addr, &irq, &bar, &pciaddr), 0);
    use_bios(nullptr);
    EXPECT_EQ(addr, 0xE000);
    const PciAddress slot{0, PciLocation::of_bios_address(pciaddr)};
    EXPECT_EQ(slot_name(slot), "0000:01:04.0");
    EXPECT_EQ(bar, 2);
    const std::optional<KernelBars> bars = bus->kernel_bars(slot);
    ASSERT_TRUE(bars.has_value());
    const KernelBars expected = usual();
    for (unsigned n = 0; n < kCardBarCount; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ((*bars)[n].start, expected[n].start);
        EXPECT_EQ((*bars)[n].end, expected[n].end);
        EXPECT_EQ((*bars)[n].flags, expected[n].flags);
    }
    fs::remove(fs::path(root_) / "0000:02:00.0/resource");
    EXPECT_FALSE(bus->kernel_bars(PciAddress{0, {2, 0, 0}}).has_value()) << "no such file";
}

// Two of the card's I/O BARs that both hold the register (the kernel lists both at E000): the
// route opens the file of the BAR whose low word discovery took the I/O base from, the first of
// BARs 2 to 5 that is not zero, and never writes the other's.
TEST_F(SysfsTree, OfTwoIoBarsThatHoldTheRegisterTheOneDiscoveryReadIsOpened) {
    const KernelBar io{0xe000, 0xe01f, kIo};
    const KernelBar mem{0xfeb00000, 0xfeb00fff, kMem};
    struct Case {
        const char* what;
        std::vector<KernelBar> bars;
        unsigned used;   // the BAR discovery takes the I/O base from
        unsigned other;  // the card's other I/O BAR at E000
    };
    const Case cases[] = {
        {"BARs 2 and 4", {mem, {}, io, {}, io}, 2, 4},
        {"BARs 3 and 5", {mem, {}, {}, io, {}, io}, 3, 5},
        {"BAR 1, which discovery does not read, and BAR 3", {mem, io, {}, io}, 3, 1},
        {"BAR 0, which discovery does not read, and BAR 5", {io, mem, {}, {}, {}, io}, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(fs::path(root_) / "0000:01:04.0");
        device("0000:01:04.0", c.bars, kCardIds);
        events.clear();
        resource_fd = -1;
        std::unique_ptr<LibpciBus> bus = LibpciBus::open_sysfs(fs::path(root_).parent_path());
        ASSERT_NE(bus, nullptr);
        PciBios bios(*bus);
        use_bios(&bios);
        std::uint16_t addr = 0;
        std::uint16_t irq = 0;
        EXPECT_EQ(GetPCICardInfo(CARD_DEVICE_ID, &addr, &irq), 0);
        use_bios(nullptr);
        ASSERT_EQ(addr, 0xE000);
        std::uint16_t pciaddr = 0;
        std::int16_t bar = -1;
        ASSERT_EQ(LastPCICardFound(&pciaddr, &bar), 0);
        EXPECT_EQ(bar, static_cast<std::int16_t>(c.used));
        const std::string used = "0000:01:04.0/resource" + std::to_string(c.used);
        const std::string other = "0000:01:04.0/resource" + std::to_string(c.other);
        {
            LinuxCardPorts ports =
                ports_for(DiscoveredCard{PciAddress{0, PciLocation::of_bios_address(pciaddr)},
                                         static_cast<unsigned>(bar), kCardVendorId, kCardDeviceId});
            ports.write16(addr, 0x0081);
            EXPECT_EQ(ports.read16(addr), 0x0081);
        }
        const std::vector<std::string> expected{"hold 0000:01:04.0",
                                                "open resource" + std::to_string(c.used), "drop",
                                                "W 0 8100", "R 0 2"};
        EXPECT_EQ(events, expected);
        EXPECT_EQ(file_bytes(used), std::string("\x81\x00", 2) + std::string(30, '\0'));
        EXPECT_EQ(file_bytes(other), std::string(32, '\0')) << "the other BAR's file is untouched";
    }
}

// Where libpci has no kernel flags for the BARs (/proc/bus/pci, a dump), the BAR's own I/O-space
// bit says which is an I/O range, and the flag bits are not taken for address bits.
TEST(LibpciBus, WithoutTheKernelsFlagsTheBarsIoBitSaysWhatItIs) {
    std::unique_ptr<LibpciBus> bus =
        LibpciBus::open_dump(std::string(ADDA_FIXTURES) + "/two_domains.dump");
    ASSERT_NE(bus, nullptr);
    const std::optional<KernelBars> bars = bus->kernel_bars(PciAddress{0, {1, 4, 0}});
    ASSERT_TRUE(bars.has_value());
    EXPECT_EQ((*bars)[0].start, 0xFEB00000U);
    EXPECT_EQ((*bars)[0].flags, kIoResourceMem);
    EXPECT_EQ((*bars)[2].start, 0xE000U);
    EXPECT_EQ((*bars)[2].flags, kIoResourceIo);
    EXPECT_EQ((*bars)[1].flags, 0U) << "an empty BAR is no range";
    EXPECT_FALSE(bus->kernel_bars(PciAddress{2, {1, 4, 0}}).has_value()) << "no such function";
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
// The recording calls, with the process's own capability calls and the running kernel's
// ioperm, and x86 ports that see the capabilities at the grant and the first access.
HostCalls with_real_capabilities(const HostCalls& ports) {
    HostCalls calls = recording_host;
    calls.ioperm = ports.ioperm;
    calls.out16 = ports.out16;
    calls.raise_rawio = system_host_calls().raise_rawio;
    calls.drop_all_capabilities = system_host_calls().drop_all_capabilities;
    calls.rawio_permitted = system_host_calls().rawio_permitted;
    calls.kernel_ioperm = system_host_calls().kernel_ioperm;
    return calls;
}
const HostCalls watching_x86 = [] {
    HostCalls ports{};
    ports.ioperm = [](std::uint16_t) {
        at_grant = caps_now();
        return 0;
    };
    ports.out16 = [](std::uint16_t, std::uint16_t) {
        if (!accessed) {
            at_first_access = caps_now();
            accessed = true;
        }
    };
    return with_real_capabilities(ports);
}();

// The real capability calls, as the kernel sees them: after the start, nothing effective and
// only CAP_SYS_RAWIO permitted; CAP_SYS_RAWIO effective for the grant alone; nothing at all at
// the first access. Only a process that starts with CAP_SYS_RAWIO can show it.
TEST_F(SysfsTree, CapSysRawioIsEffectiveForTheGrantAloneAndGoneAtTheFirstAccess) {
    if ((caps_now().permitted & kRawIo) == 0) {
        GTEST_SKIP() << "this process has no CAP_SYS_RAWIO to give up (run as root to check)";
    }
    EXPECT_EXIT(exit_on_run_failure([&] {
                    if (secure_process_start(true) >= 0) {
                        std::exit(5);
                    }
                    at_start = caps_now();
                    if (prctl(PR_GET_DUMPABLE) != 0) {
                        std::exit(6);  // another process of this user could attach to it
                    }
                    fs::remove(fs::path(root_) / "0000:01:04.0/resource2");
                    const SwappedHostCalls watching(watching_x86);
                    LinuxCardPorts ports([] { return std::optional<DiscoveredCard>(card()); },
                                         root_);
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
                }),
                ::testing::ExitedWithCode(0), "start 0/20000 grant 20000/20000 access 0/0/0\n");
}

// CapEff as the process ends, whatever ended it.
void print_caps_at_exit() {
    const Caps caps = caps_now();
    std::fprintf(stderr, "at exit %llx/%llx\n", static_cast<unsigned long long>(caps.effective),
                 static_cast<unsigned long long>(caps.permitted));
}

// A refused ioperm fails the run; CAP_SYS_RAWIO has left the effective set by then, right after
// the call, not at the exit.
TEST_F(SysfsTree, CapSysRawioLeavesTheEffectiveSetRightAfterARefusedGrant) {
    if ((caps_now().permitted & kRawIo) == 0) {
        GTEST_SKIP() << "this process has no CAP_SYS_RAWIO to give up (run as root to check)";
    }
    static const HostCalls refusing_x86 = [] {
        HostCalls ports = recording_host;
        ports.ioperm = [](std::uint16_t) {
            at_grant = caps_now();
            return EPERM;
        };
        return with_real_capabilities(ports);
    }();
    EXPECT_EXIT(
        exit_on_run_failure([&] {
            if (secure_process_start(true) >= 0) {
                std::exit(5);
            }
            std::atexit(print_caps_at_exit);
            fs::remove(fs::path(root_) / "0000:01:04.0/resource2");
            const SwappedHostCalls refusing(refusing_x86);
            LinuxCardPorts ports([] { return std::optional<DiscoveredCard>(card()); }, root_);
            ports.write16(0xE000, 0x0081);
            std::exit(0);
        }),
        ::testing::ExitedWithCode(4), "no access to I/O port E000h-E001h.*\nat exit 0/0\n$");
}

}  // namespace

}  // namespace adda
