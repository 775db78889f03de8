// SPDX-License-Identifier: GPL-2.0-or-later
// The card's register on Linux over a stand-in sysfs tree of plain files, with the processor's
// port instructions replaced by fakes: which file and offset are used, what is written and
// read, when capabilities go, and how each refusal or failure ends the program. No real port
// and no real sysfs file is touched.
#include "backends/linux/linux_card_ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace adda {

namespace {

namespace fs = std::filesystem;

// Everything the backend asked of the kernel and the processor, in order.
std::vector<std::string> events;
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
    [] {
        events.emplace_back("drop");
        return 0;
    },
    [](std::uint16_t port, std::uint16_t word) {
        events.push_back("out " + std::to_string(port) + " " + std::to_string(word));
    },
    [](std::uint16_t port) -> std::uint16_t {
        events.push_back("in " + std::to_string(port));
        return 0x0ABC;
    },
};

// A stand-in for /sys/bus/pci/devices: a folder per device with its resource table and a
// plain file for each BAR.
class SysfsTree : public ::testing::Test {
  protected:
    void SetUp() override {
        events.clear();
        open_errno = grant_errno = transfer_errno = 0;
        transfer_short = -1;
        // A memory BAR over the same numbers comes first: only I/O ranges count.
        device("0000:00:1f.0", {{0xe000, 0xe0ff, 0x40200},
                                {0, 0, 0},
                                {0, 0, 0},
                                {0, 0, 0},
                                {0xf000, 0xf01f, 0x40101}});
        device("0000:01:04.0",
               {{0xfeb00000, 0xfeb00fff, 0x40200}, {0, 0, 0}, {0xe000, 0xe01f, 0x40101}});
        device("0000:02:00.0", {{0, 0, 0}, {0xd000, 0xd007, 0x40101}});
    }

    struct Bar {
        std::uint64_t start, end, flags;
    };
    void device(const std::string& name, const std::vector<Bar>& bars) {
        const fs::path dir = fs::path(root_) / name;
        fs::create_directories(dir);
        std::ofstream table(dir / "resource");
        for (std::size_t n = 0; n < 13; ++n) {
            const Bar bar = n < bars.size() ? bars[n] : Bar{0, 0, 0};
            char line[80];
            std::snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n",
                          static_cast<unsigned long long>(bar.start),
                          static_cast<unsigned long long>(bar.end),
                          static_cast<unsigned long long>(bar.flags));
            table << line;
            if (n < 6 && bar.flags != 0) {
                std::ofstream(dir / ("resource" + std::to_string(n)))
                    << std::string(bar.end - bar.start + 1, '\0');
            }
        }
    }
    std::string file_bytes(const std::string& relative) const {
        std::ifstream in(fs::path(root_) / relative, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    TempDir dir_{"adda-sysfs"};
    const std::string root_ = dir_.path();
};

TEST_F(SysfsTree, TheIoRangeThatHoldsBothBytesOfTheRegisterIsChosen) {
    struct Case {
        std::uint16_t port;
        const char* file;  // empty: refused
        std::uint64_t start;
    };
    const Case cases[] = {
        {0xE000, "0000:01:04.0/resource2", 0xe000},  // the start of a range
        {0xE00E, "0000:01:04.0/resource2", 0xe000},  // the middle
        {0xE01E, "0000:01:04.0/resource2", 0xe000},  // the last two bytes
        {0xE01F, "", 0},                             // across the end
        {0xD006, "0000:02:00.0/resource1", 0xd000},
        {0xD007, "", 0},
        {0xF000, "0000:00:1f.0/resource4", 0xf000},
        {0xE080, "", 0},  // a memory range only
        {0x0300, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        std::string why;
        const auto found = find_io_resource(root_, c.port, why);
        if (*c.file == '\0') {
            EXPECT_FALSE(found.has_value());
            EXPECT_NE(why.find("has an I/O range that holds it"), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(found.has_value()) << why;
        EXPECT_EQ(found->path, root_ + "/" + c.file);
        EXPECT_EQ(found->start, c.start);
    }
    std::string why;
    EXPECT_FALSE(find_io_resource(root_ + "/missing", 0xE000, why).has_value());
    EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
}

TEST_F(SysfsTree, EachAccessIsOneTwoByteTransferAtItsOffsetAfterTheCapabilitiesAreGone) {
    {
        std::fstream bar(fs::path(root_) / "0000:01:04.0/resource2",
                         std::ios::in | std::ios::out | std::ios::binary);
        bar.seekp(14);
        bar.write("\xbc\x0a", 2);
    }
    LinuxCardPorts ports(root_, recording_files, fake_x86);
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

TEST_F(SysfsTree, PortIoIsTheFallbackWhereThereIsNoResourceFileOrItCannotBeOpened) {
    struct Case {
        const char* what;
        std::string root;
        std::uint16_t port;
        int open_err;
    };
    const Case cases[] = {
        {"sysfs not mounted", root_ + "/missing", 0xE000, 0},
        {"no device has the range", root_, 0x0300, 0},
        {"the file cannot be opened", root_, 0xE000, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        open_errno = c.open_err;
        LinuxCardPorts ports(c.root, recording_files, fake_x86);
        ports.write16(c.port, 0x0081);
        EXPECT_EQ(ports.read16(c.port), 0x0ABC);
        std::vector<std::string> expected{"grant " + std::to_string(c.port), "drop",
                                          "out " + std::to_string(c.port) + " 129",
                                          "in " + std::to_string(c.port)};
        if (c.open_err != 0) {
            expected.insert(expected.begin(), "open 0000:01:04.0/resource2");
        }
        EXPECT_EQ(events, expected);
    }
}

// Each failure ends the program in a child process, with status 1 and one line.
TEST_F(SysfsTree, EachRefusalAndFailureEndsWithALineThatSaysWhy) {
    struct Case {
        const char* what;
        std::uint16_t port;
        int open_err;
        int grant_err;
        int transfer_err;
        ssize_t transfer_moved;
        const char* line;  // a regular expression
    };
    const Case cases[] = {
        {"file refused, ports refused", 0xE000, EACCES, EPERM, 0, -1,
         "no access to the card's register at I/O port E000h: .*/0000:01:04.0/resource2 refused "
         "it \\(Permission denied\\), and x86 port I/O was refused too \\(Operation not "
         "permitted\\); join the group 'adda' .*sudo adduser \\$USER adda.*, or run as root"},
        {"file refused, no ioperm in the kernel", 0xE000, EPERM, ENOSYS, 0, -1,
         "refused it \\(Operation not permitted\\), and the running kernel has no x86 port I/O "
         "\\(CONFIG_X86_IOPL_IOPERM\\); join the group 'adda'"},
        {"no file, no ioperm in the kernel", 0x0300, 0, ENOSYS, 0, -1,
         "register at I/O port 0300h cannot be reached: no PCI device under .* has an I/O range "
         "that holds it, and the running kernel has no x86 port I/O \\(CONFIG_X86_IOPL_IOPERM\\)"},
        {"no file, ioperm refused", 0x0300, 0, EPERM, 0, -1,
         "no access to I/O port 0300h-0301h \\(Operation not permitted\\): run as root, or grant "
         "the program port access with: setcap cap_sys_rawio\\+ep /"},
        {"locked down", 0xE000, 0, 0, EPERM, -1,
         "the kernel is locked down: it refused the write of I/O port E000h through "
         ".*/0000:01:04.0/resource2 \\(Operation not permitted\\) although the file opened"},
        {"card removed, write", 0xE000, 0, 0, ENODEV, -1,
         "the card is gone: write of I/O port E000h through .*resource2 failed \\(No such "
         "device\\)"},
        {"card removed, I/O error", 0xE000, 0, 0, EIO, -1,
         "the card is gone: write .*\\(Input/output error\\)"},
        {"short transfer", 0xE000, 0, 0, 0, 1,
         "the card is gone: write of I/O port E000h through .*resource2 moved 1 of 2 bytes"},
        {"nothing moved", 0xE000, 0, 0, 0, 0, "the card is gone: write .*moved 0 of 2 bytes"},
        {"past the end of the I/O space", 0xFFFF, 0, 0, 0, -1, "FFFFh runs past the end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                open_errno = c.open_err;
                grant_errno = c.grant_err;
                transfer_errno = c.transfer_err;
                transfer_short = c.transfer_moved;
                LinuxCardPorts ports(root_, recording_files, fake_x86);
                ports.write16(c.port, 0x0081);
                std::exit(0);
            },
            ::testing::ExitedWithCode(4), c.line);
    }
}

TEST_F(SysfsTree, AFailedReadIsNeverAValue) {
    EXPECT_EXIT(
        {
            LinuxCardPorts ports(root_, recording_files, fake_x86);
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
            LinuxCardPorts ports(root_, recording_files, fake_x86);
            ports.write16(0xE000, 0x0081);
            ports.write16(0xD000, 0x0081);
            std::exit(0);
        },
        ::testing::ExitedWithCode(4), "moved from E000h to D000h");
}

// True when CapEff, CapPrm and CapInh in /proc/self/status are all zero.
bool no_capabilities() {
    std::ifstream status("/proc/self/status");
    std::string line;
    int zero = 0;
    while (std::getline(status, line)) {
        for (const char* field : {"CapEff:", "CapPrm:", "CapInh:"}) {
            if (line.rfind(field, 0) == 0 &&
                line.find_first_not_of("0\t ", std::string(field).size()) == std::string::npos) {
                ++zero;
            }
        }
    }
    return zero == 3;
}

bool gone_at_first_access = false;
bool accessed = false;
const X86Ports real_drop{fake_x86.grant, drop_all_capabilities,
                         [](std::uint16_t, std::uint16_t) {
                             if (!accessed) {
                                 gone_at_first_access = no_capabilities();
                                 accessed = true;
                             }
                         },
                         fake_x86.in16};

// The real capability drop, seen by the kernel at the moment of the first access. Only a
// process that starts with capabilities can show it.
TEST_F(SysfsTree, TheKernelSeesNoCapabilityLeftAtTheFirstAccess) {
    if (no_capabilities()) {
        GTEST_SKIP() << "this process has no capabilities to give up (run as root to check)";
    }
    EXPECT_EXIT(
        {
            LinuxCardPorts ports(root_ + "/missing", recording_files, real_drop);
            ports.write16(0xE000, 0x0081);
            if (!gone_at_first_access) {
                std::fputs("capabilities still held at the first port access\n", stderr);
                std::exit(3);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace adda
