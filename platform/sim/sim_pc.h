// The simulated PC: its PCI bus with the card, and the options that describe it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/sim/sim_bus.h"

struct SimPcOptions {
    bool bios = true;
    bool card = true;
    std::array<std::uint32_t, 6> bars{0xFEB00000u, 0, 0x0000E001u, 0, 0, 0};
    std::uint8_t interrupt_line = 11;
    std::optional<std::uint16_t> word;
    std::optional<double> humidity;
    std::string trace_path;
    bool help = false;
};

inline constexpr PciLocation kSimCardLocation{1, 4, 0};

// Parses the command line. On a bad option or value, returns false with a one-line message in
// error that names it.
bool parse_sim_options(int argc, const char* const* argv, SimPcOptions& options,
                       std::string& error);

const char* sim_usage();

// The bus: a host bridge, a PCI-to-PCI bridge, an ISA bridge and, unless left out, the card.
SimBus make_sim_bus(const SimPcOptions& options);

// The port the card's register answers at: the base its first Base Address Register 2 to 5
// with a nonzero low word decodes.
std::uint16_t sim_card_port(const SimPcOptions& options);
