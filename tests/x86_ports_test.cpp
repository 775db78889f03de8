// Port access on Linux with the processor's port instructions replaced by fakes: what is
// granted, when capabilities go, and how refusals end the program. No real port is touched.
#include "platform/linux/x86_ports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The tests drive X86Ports through a table of fakes that log each grant and access into the
// vectors below, while the capability drop in that table is the real one. Each case sets the fakes
// up with reset inside the child that EXPECT_EXIT starts, so what they log stays in that child.
// The parent therefore judges a case by its exit status and its stderr text alone.
struct Access {
    char kind;
    std::uint16_t port;
    std::uint16_t word;
    bool capabilities_gone;
};

std::vector<std::uint16_t> granted;
std::vector<Access> accesses;
// What the fake grant answers: 0 for granted, otherwise an errno value.
int grant_result = 0;

// True when CapEff, CapPrm and CapInh in /proc/self/status are all zero.
bool no_capabilities() {
    std::ifstream status("/proc/self/status");
    std::string line;
    int zero = 0;
    while (std::getline(status, line)) {
        for (const char* field : {"CapEff:", "CapPrm:", "CapInh:"}) {
            // A mask is zero when nothing but zeros and blanks follow the field's name:
            // 0000000000000000 counts, 0000000000020000 does not.
            if (line.rfind(field, 0) == 0 &&
                line.find_first_not_of("0\t ", std::string(field).size()) == std::string::npos) {
                ++zero;
            }
        }
    }
    // A status file that can't be read leaves the count at 0, which reads as capabilities still
    // held.
    return zero == 3;
}

const PortHardware fake{
    [](std::uint16_t port) {
        granted.push_back(port);
        return grant_result;
    },
    drop_all_capabilities,
    [](std::uint16_t port, std::uint16_t word) {
        accesses.push_back({'W', port, word, no_capabilities()});
    },
    [](std::uint16_t port) -> std::uint16_t {
        accesses.push_back({'R', port, 0, no_capabilities()});
        return 0x0ABC;
    },
};

void reset(int result) {
    granted.clear();
    accesses.clear();
    grant_result = result;
}

// Each case runs in a child process, since giving up capabilities cannot be undone.
TEST(X86Ports, GrantsTheTwoRegisterBytesOnceAndGivesUpCapabilitiesBeforeTheFirstAccess) {
    // Two writes and a read make three accesses but a single grant. A failed check exits with 3,
    // apart from the 1 of a refusal.
    EXPECT_EXIT(
        {
            reset(0);
            X86Ports ports(fake);
            ports.write16(0xE000, 0x0081);
            ports.write16(0xE000, 0x0001);
            const bool read_ok = ports.read16(0xE000) == 0x0ABC;
            const bool ok = read_ok && granted == std::vector<std::uint16_t>{0xE000} &&
                            accesses.size() == 3 && accesses[0].capabilities_gone &&
                            accesses[2].capabilities_gone && accesses[0].word == 0x0081;
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(X86Ports, ARefusalEndsWithALineNamingThePortAndHowToGrantAccess) {
    EXPECT_EXIT(
        {
            reset(EPERM);
            X86Ports ports(fake);
            ports.write16(0xE000, 0x0081);
        },
        ::testing::ExitedWithCode(1),
        "no access to I/O port E000h-E001h \\(Operation not permitted\\): run as root, or grant "
        "the program port access with: setcap cap_sys_rawio\\+ep /");
}

TEST(X86Ports, ABuildWithoutPortIoSaysSo) {
    EXPECT_EXIT(
        {
            reset(ENOSYS);
            X86Ports ports(fake);
            ports.read16(0x0300);
        },
        ::testing::ExitedWithCode(1), "no x86 port I/O.*0300h");
}

TEST(X86Ports, AnotherPortAfterTheGrantEndsTheProgramUntouched) {
    // Statuses 4 and 5 arise only if the second write returns, and either one fails the test.
    EXPECT_EXIT(
        {
            reset(0);
            X86Ports ports(fake);
            ports.write16(0xE000, 0x0081);
            ports.write16(0xD000, 0x0081);
            std::exit(accesses.size() == 1 ? 4 : 5);
        },
        ::testing::ExitedWithCode(1), "moved from E000h to D000h");
}

TEST(X86Ports, ARegisterPastTheEndOfTheIoSpaceIsRefusedBeforeAnyGrant) {
    // A 16-bit register at FFFFh would need a byte at 10000h. The fake would grant it, so the exit
    // can't come from a refused grant.
    EXPECT_EXIT(
        {
            reset(0);
            X86Ports ports(fake);
            ports.write16(0xFFFF, 0x0081);
        },
        ::testing::ExitedWithCode(1), "FFFFh runs past the end");
}

}  // namespace
