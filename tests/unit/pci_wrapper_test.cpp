// SPDX-License-Identifier: GPL-2.0-or-later
// The PCI BIOS wrappers at the register level. They are file-local to the discovery module, so
// the module is compiled into this test.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "pci/pci_card.cpp"  // NOLINT(bugprone-suspicious-include)
#include "tests/support/scripted_bios.h"

namespace adda {

namespace {

struct WrapperCall {
    std::string name;
    std::function<std::uint32_t()> call;
    WORDREGS expected_in;  // cflag and flags unused
};

// Each wrapper, called with recognisable arguments, and the block it must hand the BIOS.
std::vector<WrapperCall> wrapper_calls() {
    return {
        {"IsPCIPresent",
         [] { return static_cast<std::uint32_t>(IsPCIPresent()); },
         {0xB101, 0, 0, 0, 0, 0, 0, 0}},
        {"FindPCIDevice",
         [] { return FindPCIDevice(0x0200); },
         {0xB102, 0, 0x0200, 0x6666, 0, 0, 0, 0}},
        {"FindPCIClassCode",
         [] { return FindPCIClassCode(0x8000); },
         {0xB103, 0, 0x8000, 0, 0, 0, 0, 0}},
        {"ReadPCIConfigByte",
         [] { return ReadPCIConfigByte(0x0120, 0x3C); },
         {0xB108, 0x0120, 0, 0, 0, 0x3C, 0, 0}},
        {"ReadPCIConfigWord",
         [] { return ReadPCIConfigWord(0x0120, 0x02); },
         {0xB109, 0x0120, 0, 0, 0, 0x02, 0, 0}},
        {"ReadPCIConfigDWord",
         [] { return ReadPCIConfigDWord(0x0120, 0x18); },
         {0xB10A, 0x0120, 0, 0, 0, 0x18, 0, 0}},
    };
}

TEST(PciWrappers, EachPutsItsFunctionAndInputsInTheBlockAndMakesOneRequest) {
    for (const WrapperCall& w : wrapper_calls()) {
        SCOPED_TRACE(w.name);
        ScriptedBios bios([](REGS& r) { r.h.ah = 0; });
        w.call();
        ASSERT_EQ(bios.requests.size(), 1u);
        const WORDREGS& in = bios.requests[0].x;
        EXPECT_EQ(in.ax, w.expected_in.ax);
        EXPECT_EQ(in.bx, w.expected_in.bx);
        EXPECT_EQ(in.cx, w.expected_in.cx);
        EXPECT_EQ(in.dx, w.expected_in.dx);
        EXPECT_EQ(in.si, w.expected_in.si);
        EXPECT_EQ(in.di, w.expected_in.di);
    }
}

// The BIOS answers every request with these registers; AH and the carry flag vary.
void answer(REGS& r, std::uint8_t ah, bool carry) {
    r.x.bx = 0x0110;
    r.x.cx = 0xA5C3;
    r.x.dx = 0x4350;
    r.h.ah = ah;
    set_carry(r, carry);
}

TEST(PciWrappers, AhAloneDecidesSuccessWhateverTheCarryFlag) {
    const std::uint32_t on_success[] = {1, 0x0110, 0x0110, 0xC3, 0xA5C3, 0x0000A5C3};
    const auto calls = wrapper_calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].name);
        {
            ScriptedBios bios([](REGS& r) { answer(r, 0x00, true); });
            EXPECT_EQ(calls[i].call(), on_success[i]) << "AH = 0 with carry set is success";
        }
        for (std::uint8_t ah : {0x81, 0x83, 0x86, 0x87, 0xB1, 0xFF}) {
            ScriptedBios bios([ah](REGS& r) { answer(r, ah, false); });
            EXPECT_EQ(calls[i].call(), 0u) << "AH = " << int(ah) << " with carry clear fails";
        }
    }
}

TEST(PciWrappers, PresenceCheckLooksAtAhAlone) {
    {
        ScriptedBios bios([](REGS& r) {
            r.x.ax = 0x00FF;  // AH 0, AL garbage
            r.x.bx = 0;
            r.x.cx = 0;
            r.x.dx = 0;  // no signature at all
        });
        EXPECT_EQ(IsPCIPresent(), 1);
    }
    {
        // A BIOS without PCI services hands the block back untouched: AH is still B1h.
        ScriptedBios bios([](REGS& r) { set_carry(r, false); });
        EXPECT_EQ(IsPCIPresent(), 0);
    }
    use_bios(nullptr);
    EXPECT_EQ(IsPCIPresent(), 0) << "nothing answers interrupt 1Ah";
}

TEST(PciWrappers, ResultsAreCutToTheirRegisters) {
    // CH holds junk: the byte read returns CL alone.
    ScriptedBios bios([](REGS& r) {
        r.h.ah = 0;
        r.x.cx = 0x7F0B;
    });
    EXPECT_EQ(ReadPCIConfigByte(0x0120, 0x3C), 0x0B);
    EXPECT_EQ(ReadPCIConfigDWord(0x0120, 0x18), 0x00007F0Bu);
}

}  // namespace

}  // namespace adda
