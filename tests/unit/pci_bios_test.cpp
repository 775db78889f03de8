// SPDX-License-Identifier: GPL-2.0-or-later
// The PCI BIOS functions of interrupt 1Ah, answered over the simulated bus and over libpci
// reading a hand-written dump of the same bus: both must give the same registers.
#include "emulation/pci_bios.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "pc/linux/libpci_bus.h"
#include "pc/sim/sim_bus.h"
#include "pci/pci_card.h"
#include "tests/support/scripted_bios.h"
#include "tests/support/temp_dir.h"

namespace adda {

namespace {

// ADDA_FIXTURES is a macro that the build must define; the same file backs the libpci_dump
// backend, so table_bus and the dump have to change together.
const std::string kDump = std::string(ADDA_FIXTURES) + "/bus.dump";

// The bus of fixtures/bus.dump, built as a table.
std::unique_ptr<PciBus> table_bus() {
    auto bus = std::make_unique<SimBus>();
    bus->add(SimFunction::make({0, 0, 0}, 0x8086, 0x1237, 0x060000));
    SimFunction other = SimFunction::make({0, 2, 0}, 0x1234, 0x0200, 0x030000);
    // Bit 0 clear marks a memory BAR and bit 3 a prefetchable one, so this function offers no I/O
    // base.
    other.set32(0x10, 0xFD000008);
    other.set8(0x3C, 0x0A);
    bus->add(other);
    // The BIOS address of 01:02.0 is bus << 8 | device << 3 | function, 0x100 + 0x10 = 0x0110, the
    // BX value the tests below use.
    SimFunction card = SimFunction::make({1, 2, 0}, 0x6666, 0x0200, 0x118000);
    card.set8(0x08, 0x01);
    card.set32(0x10, 0xFEB00000);
    // Bit 0 marks an I/O BAR, so 0xE001 means base 0xE000, which is the address discovery must
    // report.
    card.set32(0x18, 0x0000E001);
    // The low word is zero on purpose: a dword read that returns 0 in CX shows the 0x1234 above it
    // is not handed back.
    card.set32(0x1C, 0x12340000);
    card.set8(0x3C, 0x0B);
    bus->add(card);
    // The same identifiers as the card at 01:02.0, so searches have an index 1 to find; its bus,
    // 2, is also the highest one, which the presence check reports.
    SimFunction second = SimFunction::make({2, 0, 0}, 0x6666, 0x0200, 0x118000);
    second.set8(0x08, 0x01);
    second.set32(0x18, 0x0000D001);
    second.set8(0x3C, 0x05);
    bus->add(second);
    return bus;
}

// Holds a factory rather than a bus, so each test opens a bus of its own and no state passes from
// one test to the next.
struct Backend {
    std::string name;
    std::function<std::unique_ptr<PciBus>()> open;
};

// Test names and failure messages show the backend by name, not the object's bytes.
[[maybe_unused]] void PrintTo(const Backend& backend, std::ostream* os) {
    *os << backend.name;
}

// Each test runs once per backend. SetUp opens the bus, builds a PciBios on it and installs that
// behind int86, so the tests reach the bus through registers alone, as a caller of interrupt 1Ah
// would.
class PciBiosOverBus : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        bus_ = GetParam().open();
        // open_dump gives null when the file is missing; a fatal failure here stops SetUp before
        // the dereference below, and GoogleTest then skips the test body.
        ASSERT_NE(bus_, nullptr);
        bios_ = std::make_unique<PciBios>(*bus_);
        use_bios(bios_.get());
    }
    // Runs before the members are destroyed, and also after a failed SetUp, so int86 is never left
    // pointing at a dead PciBios.
    void TearDown() override { use_bios(nullptr); }

    // Issues one call; the block starts with junk in every field the function does not take.
    REGS call(std::uint16_t ax, std::uint16_t bx = 0, std::uint16_t cx = 0, std::uint16_t dx = 0,
              std::uint16_t si = 0, std::uint16_t di = 0) {
        REGS regs{};
        // The last two fields are the carry flag and the flags word. 0x5A5A is neither 0 nor 1, so
        // a cflag check can pass only if the call wrote that field.
        regs.x = WORDREGS{ax, bx, cx, dx, si, di, 0x5A5A, 0x5A5A};
        int86(0x1A, &regs, &regs);
        return regs;
    }

    // Declared before bios_, so it is destroyed after it: the PciBios is built on a reference to
    // this bus.
    std::unique_ptr<PciBus> bus_;
    std::unique_ptr<PciBios> bios_;
};

// Carry is reported twice, as cflag and as bit 0 of the flags word, and both copies must agree
// with AH.
void expect_ok(const REGS& r) {
    EXPECT_EQ(r.h.ah, 0x00);
    EXPECT_EQ(r.x.cflag, 0);
    EXPECT_EQ(r.x.flags & 1, 0);
}

void expect_fail(const REGS& r, std::uint8_t code) {
    EXPECT_EQ(r.h.ah, code);
    EXPECT_EQ(r.x.cflag, 1);
    EXPECT_EQ(r.x.flags & 1, 1);
}

TEST_P(PciBiosOverBus, PresenceCheckGivesMechanismLevelSignatureAndLastBus) {
    const REGS r = call(0xB101);
    expect_ok(r);
    EXPECT_EQ(r.h.al, 0x01);
    EXPECT_EQ(r.x.bx, 0x0210);
    // The low half of the "PCI " signature: DL is 50h, 'P', and DH is 43h, 'C'.
    EXPECT_EQ(r.x.dx, 0x4350);
    EXPECT_EQ(r.h.cl, 2);
}

// The search takes the device in CX, the vendor in DX and a zero-based match index in SI, and
// answers with the BIOS address in BX.
TEST_P(PciBiosOverBus, DeviceSearchCountsMatchesInBusDeviceFunctionOrder) {
    REGS r = call(0xB102, 0, 0x0200, 0x6666, 0);
    expect_ok(r);
    EXPECT_EQ(r.x.bx, 0x0110) << "bus 1, device 2, function 0";
    r = call(0xB102, 0, 0x0200, 0x6666, 1);
    expect_ok(r);
    EXPECT_EQ(r.x.bx, 0x0200);
    // Two functions carry these identifiers, at indexes 0 and 1, so index 2 runs off the end of
    // the matches.
    expect_fail(call(0xB102, 0, 0x0200, 0x6666, 2), pcibios::kDeviceNotFound);
    r = call(0xB102, 0, 0x0200, 0x1234, 0);
    expect_ok(r);
    EXPECT_EQ(r.x.bx, 0x0010);
    // FFFFh is what an absent device reads as, so it can't be a vendor and has an error code apart
    // from "not found".
    expect_fail(call(0xB102, 0, 0x0200, 0xFFFF, 0), pcibios::kBadVendorId);
    expect_fail(call(0xB102, 0, 0x0201, 0x6666, 0), pcibios::kDeviceNotFound);
}

// CX carries the low 16 bits of the class code: of 0x118000 that leaves 0x8000, sub-class 80h with
// interface 00h. The base class 11h isn't part of the call.
TEST_P(PciBiosOverBus, ClassSearchMatchesSubClassAndInterface) {
    REGS r = call(0xB103, 0, 0x8000, 0, 0);
    expect_ok(r);
    EXPECT_EQ(r.x.bx, 0x0110);
    r = call(0xB103, 0, 0x8000, 0, 1);
    expect_ok(r);
    EXPECT_EQ(r.x.bx, 0x0200);
    // One bit off in the interface byte is enough to miss, so the low byte is compared too.
    expect_fail(call(0xB103, 0, 0x8001, 0, 0), pcibios::kDeviceNotFound);
}

TEST_P(PciBiosOverBus, ConfigReadsOfEachWidth) {
    // CX goes in as 0xFFFF so that a read which cleared or filled CH would show.
    REGS r = call(0xB108, 0x0110, 0xFFFF, 0, 0, 0x3C);
    expect_ok(r);
    EXPECT_EQ(r.h.cl, 0x0B);
    EXPECT_EQ(r.h.ch, 0xFF) << "a byte read leaves CH alone";
    r = call(0xB109, 0x0110, 0, 0, 0, 0x02);
    expect_ok(r);
    EXPECT_EQ(r.x.cx, 0x0200);
    r = call(0xB10A, 0x0110, 0, 0, 0, 0x18);
    expect_ok(r);
    EXPECT_EQ(r.x.cx, 0xE001);
    r = call(0xB10A, 0x0110, 0, 0, 0, 0x1C);
    expect_ok(r);
    EXPECT_EQ(r.x.cx, 0x0000) << "only the low half of ECX comes back";
}

TEST_P(PciBiosOverBus, BadRegisterNumbersAndMissingDevicesFail) {
    // A word needs an even offset and a dword a multiple of four: 0x03 and 0x1A (26) break that
    // although both lie inside the header.
    expect_fail(call(0xB109, 0x0110, 0, 0, 0, 0x03), pcibios::kBadRegisterNumber);
    expect_fail(call(0xB10A, 0x0110, 0, 0, 0, 0x1A), pcibios::kBadRegisterNumber);
    // Offsets end at 0xFF even for a byte, so 0x100 is a bad register number and must not wrap
    // round to 0.
    expect_fail(call(0xB108, 0x0110, 0, 0, 0, 0x100), pcibios::kBadRegisterNumber);
    expect_fail(call(0xB10A, 0x0110, 0, 0, 0, 0xFE), pcibios::kBadRegisterNumber);
    // Past the 64-byte header that is all an unprivileged user may read.
    EXPECT_NE(call(0xB10A, 0x0110, 0, 0, 0, 0x40).h.ah, 0);
    // 0x0308 splits into bus 3, device 1 (0x08 >> 3), function 0. Just a nonzero AH is asked for,
    // so no particular error code is pinned here.
    EXPECT_NE(call(0xB108, 0x0308, 0, 0, 0, 0x00).h.ah, 0) << "no device at 03:01.0";
}

TEST_P(PciBiosOverBus, UnknownFunctionsAreNotSupported) {
    // In PCI BIOS numbering B10Bh writes a configuration byte; the call is refused like an unknown
    // one, which leaves the bus read-only through this interface.
    expect_fail(call(0xB10B, 0x0110, 0, 0, 0, 0x3C), pcibios::kFuncNotSupported);
    expect_fail(call(0xB10E), pcibios::kFuncNotSupported);
    expect_fail(call(0xB000), pcibios::kFuncNotSupported);
}

TEST_P(PciBiosOverBus, DiscoveryFindsTheFirstCard) {
    std::uint16_t addr = 0;
    std::uint16_t irq = 0;
    EXPECT_EQ(GetPCICardInfo(0x0200, &addr, &irq), 0);
    // 0xE001 with bit 0 cleared. The second card would have given 0xD000 and interrupt 5, so these
    // values also show which card was taken.
    EXPECT_EQ(addr, 0xE000);
    EXPECT_EQ(irq, 11);
}

std::unique_ptr<PciBus> sim_with_header_only() {
    // The table bus holds 256 bytes per function; libpci's dump only the 64-byte header. A
    // read past the header must fail on both, so the table is cut to match.
    class HeaderOnly : public PciBus {
      public:
        explicit HeaderOnly(std::unique_ptr<PciBus> inner) : inner_(std::move(inner)) {}
        std::vector<PciLocation> functions() override { return inner_->functions(); }
        bool read_config(const PciLocation& w, unsigned offset, unsigned len,
                         std::uint32_t& value) override {
            // The interrupt line byte passes, 0x3C + 1 = 61, and a dword at 0x40 doesn't, 68 > 64.
            // A refused read returns before the inner bus is asked, so value stays as it was.
            return offset + len <= 64 && inner_->read_config(w, offset, len, value);
        }

      private:
        std::unique_ptr<PciBus> inner_;
    };
    return std::make_unique<HeaderOnly>(table_bus());
}

// The last argument turns the backend's name into the test's suffix, so names must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, PciBiosOverBus,
                         ::testing::Values(Backend{"table", sim_with_header_only},
                                           Backend{"libpci_dump",
                                                   [] {
                                                       // A dump that can't be opened comes through as null
                                                       // and is caught by the assertion in SetUp.
                                                       std::unique_ptr<PciBus> bus =
                                                           LibpciBus::open_dump(kDump);
                                                       return bus;
                                                   }}),
                         [](const ::testing::TestParamInfo<Backend>& p) { return p.param.name; });

// The end of the 256-byte configuration space, where the last dword holds D4 C3 B2 A1: the
// last byte, word and dword can be read, and nothing past them or out of line.
void check_the_end_of_the_configuration_space(PciBus& bus, std::uint16_t where) {
    // The PciBios is a local, so the checks below are EXPECTs: an ASSERT would return early and
    // leave it installed after its death.
    PciBios bios(bus);
    use_bios(&bios);
    // Bytes FCh to FFh hold D4 C3 B2 A1 and registers are little-endian: the word at FEh is A1B2h,
    // and the dword at FCh is A1B2C3D4h, of which CX gets C3D4h.
    const struct {
        std::uint16_t function;
        std::uint16_t offset;
        std::uint8_t status;
        std::uint16_t cx;  // CL alone for a byte
    } cases[] = {
        {0xB108, 0xFF, pcibios::kSuccessful, 0xA1},
        {0xB108, 0xFC, pcibios::kSuccessful, 0xD4},
        {0xB109, 0xFE, pcibios::kSuccessful, 0xA1B2},
        {0xB10A, 0xFC, pcibios::kSuccessful, 0xC3D4},
        {0xB108, 0x100, pcibios::kBadRegisterNumber, 0},
        {0xB109, 0xFF, pcibios::kBadRegisterNumber, 0},
        {0xB10A, 0xFE, pcibios::kBadRegisterNumber, 0},
        {0xB10A, 0x100, pcibios::kBadRegisterNumber, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.function << " at " << c.offset);
        REGS r{};
        r.x.ax = c.function;
        r.x.bx = where;
        r.x.di = c.offset;
        int86(0x1A, &r, &r);
        EXPECT_EQ(r.h.ah, c.status);
        EXPECT_EQ(r.x.cflag, c.status == pcibios::kSuccessful ? 0 : 1);
        if (c.status == pcibios::kSuccessful) {
            // The block starts zeroed and a byte read promises nothing about CH, so CL is compared
            // alone for B108h.
            EXPECT_EQ(c.function == 0xB108 ? r.h.cl : r.x.cx, c.cx);
        }
    }
    use_bios(nullptr);
}

TEST(PciBios, TheLastByteWordAndDwordOfTheTableAreReadable) {
    // The full table, not the header-only wrapper, since that one refuses reads past byte 64.
    std::unique_ptr<PciBus> bus = table_bus();
    SimFunction card = SimFunction::make({3, 0, 0}, 0x6666, 0x0200, 0x118000);
    card.set32(0xFC, 0xA1B2C3D4);
    // The downcast holds because table_bus builds a SimBus; add isn't reached through PciBus here.
    static_cast<SimBus&>(*bus).add(card);
    check_the_end_of_the_configuration_space(*bus, 0x0300);
}

// A stand-in for /sys with the card's folder under bus/pci/devices, as libpci's sysfs method
// reads it.
class SysfsBus : public ::testing::Test {
  protected:
    void SetUp() override {
        devices_ = root_ + "/bus/pci/devices";
        // The folder name reads domain:bus:device.function, so the card sits at 01:04.0, BIOS
        // address 0x0120.
        const std::string card = devices_ + "/0000:01:04.0";
        std::filesystem::create_directories(card);
        std::string config(256, '\0');
        // Little-endian header bytes: vendor 0x6666, device 0x0200, command 3 (I/O and memory
        // decoding on), revision 1, class 0x118000.
        const unsigned char header[] = {0x66, 0x66, 0x00, 0x02, 0x03, 0, 0, 0,
                                        0x01, 0x00, 0x80, 0x11, 0,    0, 0, 0};
        std::copy(std::begin(header), std::end(header), config.begin());
        // With the next byte this makes BAR2 0x0000E001, an I/O BAR at 0xE000.
        config[0x18] = '\x01';
        config[0x19] = '\xe0';
        config[0x3C] = 11;
        write(card + "/config", config);
        // Every resource line is zero, so an address of 0xE000 found later can only come from the
        // config bytes.
        std::string table;
        for (int n = 0; n < 13; ++n) {
            table += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
        }
        write(card + "/resource", table);
        write(card + "/irq", "11\n");
        write(card + "/vendor", "0x6666\n");
        write(card + "/device", "0x0200\n");
        write(card + "/class", "0x118000\n");
    }
    static void write(const std::string& path, const std::string& bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before libpci opens it. An existing file is replaced; the folder must already exist.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    TempDir dir_{"adda-libpci"};
    // Initialised from dir_, so it has to stay declared after it.
    const std::string root_ = dir_.path();
    std::string devices_;
};

TEST_F(SysfsBus, TheCardIsFoundThroughLibpcisSysfsMethod) {
    std::unique_ptr<LibpciBus> bus = LibpciBus::open_sysfs(root_ + "/bus/pci");
    ASSERT_NE(bus, nullptr);
    PciBios bios(*bus);
    use_bios(&bios);
    std::uint16_t addr = 0;
    std::uint16_t irq = 0;
    EXPECT_EQ(GetPCICardInfo(0x0200, &addr, &irq), 0);
    use_bios(nullptr);
    EXPECT_EQ(addr, 0xE000);
    EXPECT_EQ(irq, 11);
}

// An entry that is not a function the bus can read is passed over, and the card is still
// found; libpci's own scan would give up on the whole tree (and lose memory on the way: the
// sanitizer build checks).
TEST_F(SysfsBus, AnOddEntryIsPassedOverAndTheCardIsStillFound) {
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a stray folder",
         [&] { std::filesystem::create_directories(devices_ + "/not-a-device"); }},
        {"a stray file", [&] { write(devices_ + "/0000:00:02.0x", ""); }},
        {"a device without irq", [&] { std::filesystem::remove(devices_ + "/0000:01:04.0/irq"); }},
        {"a function folder without config",
         [&] { std::filesystem::create_directories(devices_ + "/0000:00:1f.3"); }},
        {"a device number past 1f",
         [&] { std::filesystem::create_directories(devices_ + "/0000:00:20.0"); }},
    };
    // The tree isn't reset between cases: each oddity is added to the earlier ones, and from the
    // third case on the irq file is gone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        std::unique_ptr<LibpciBus> bus = LibpciBus::open_sysfs(root_ + "/bus/pci");
        ASSERT_NE(bus, nullptr);
        // Equality, not mere presence: the odd entries must add no function to the list.
        EXPECT_EQ(bus->functions(), (std::vector<PciLocation>{{1, 4, 0}}));
        PciBios bios(*bus);
        use_bios(&bios);
        std::uint16_t addr = 0;
        std::uint16_t irq = 0;
        EXPECT_EQ(GetPCICardInfo(0x0200, &addr, &irq), 0);
        use_bios(nullptr);
        EXPECT_EQ(addr, 0xE000);
    }
}

TEST_F(SysfsBus, TheLastByteWordAndDwordOfTheConfigurationSpaceAreReadable) {
    std::string config(256, '\0');
    {
        // The inner scope closes the reader before the file is rewritten. Reading it back first
        // keeps the header that SetUp wrote.
        std::ifstream in(devices_ + "/0000:01:04.0/config", std::ios::binary);
        in.read(config.data(), static_cast<std::streamsize>(config.size()));
    }
    config[0xFC] = '\xd4';
    config[0xFD] = '\xc3';
    config[0xFE] = '\xb2';
    config[0xFF] = '\xa1';
    write(devices_ + "/0000:01:04.0/config", config);
    std::unique_ptr<LibpciBus> bus = LibpciBus::open_sysfs(root_ + "/bus/pci");
    ASSERT_NE(bus, nullptr);
    check_the_end_of_the_configuration_space(*bus, 0x0120);
}

TEST_F(SysfsBus, AMissingOrUnreadableFolderIsNoBus) {
    EXPECT_EQ(LibpciBus::open_sysfs(root_ + "/nowhere"), nullptr);
    std::filesystem::remove_all(devices_);
    // A plain file now stands where the devices folder was, so the path exists but can't be
    // listed.
    write(devices_, "not a folder");
    EXPECT_EQ(LibpciBus::open_sysfs(root_ + "/bus/pci"), nullptr);
}

TEST(LibpciBus, AMissingDumpFileIsNoBusAndEndsNothing) {
    // libpci's stock error handler exits the process, so getting back here with a null is itself
    // part of the check.
    EXPECT_EQ(LibpciBus::open_dump("/nonexistent/bus.dump"), nullptr);
}

TEST(PciBios, AnEmptyInterruptVectorLeavesTheBlockWithCarrySet) {
    // Empties the vector explicitly, so the result doesn't hang on which test ran before.
    use_bios(nullptr);
    REGS r{};
    r.x.ax = 0xB101;
    r.x.bx = 0x1234;
    EXPECT_EQ(int86(0x1A, &r, &r), 0xB101);
    // AH still holds the function's B1h, which is nonzero, so a caller that looks at AH alone also
    // sees a failure.
    EXPECT_EQ(r.h.ah, 0xB1);
    EXPECT_EQ(r.x.bx, 0x1234);
    EXPECT_EQ(r.x.cflag, 1);
}

}  // namespace

}  // namespace adda
