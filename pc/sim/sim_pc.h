// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated PC: its PCI bus with the card, and the options that describe it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pc/sim/sim_bus.h"

namespace adda {

// The noise's seed unless one is given: every run without --seed reads the same.
inline constexpr std::uint32_t kSimDefaultSeed = 1;

struct SimPcOptions {
    bool bios = true;
    bool card = true;
    std::array<std::uint32_t, 6> bars{0xFEB00000u, 0, 0x0000E001u, 0, 0, 0};
    std::uint8_t interrupt_line = 11;
    std::optional<std::uint16_t> word;
    std::optional<double> humidity;
    std::vector<std::uint16_t> sample_words;  // answered in turn, over and over
    unsigned noise = 0;                       // counts either way around each sample
    std::uint32_t seed = kSimDefaultSeed;
    // --seed was given: the drifting humidity follows the reads from where the seed puts it,
    // not the clock, so that two runs with the same options read the same.
    bool seed_given = false;
    std::string trace_path;
    // The --sample-file read, so that no output of the run writes over it.
    std::string sample_path;
    // More cards, each with resources of its own (sim_extra_card_resources).
    std::vector<PciLocation> extra_cards;
    // A card's own sensor and faults (--card SLOT,humidity=H,...): in a run of that card, these
    // stand for the sensor options given for the bus.
    struct CardSensor {
        PciLocation where;
        std::optional<std::uint16_t> word;
        std::optional<double> humidity;
        std::optional<unsigned> noise;
        std::optional<std::uint64_t> gone_at;  // pulled out at this read
        std::optional<std::uint64_t> hang_at;  // never answers from this read
        bool busy = false;                     // another program holds it
    };
    std::vector<CardSensor> card_sensors;
    // What the card under test does besides its sensor.
    std::optional<std::uint64_t> gone_at;
    std::optional<std::uint64_t> hang_at;
    bool busy = false;
};

inline constexpr PciLocation kSimCardLocation{1, 4, 0};

// The seed of a card of a run of several cards, unless --seed is given: its slot's number, bus
// * 256 + device * 8 + function (0x120 for 01:04.0), so that each card reads its own noise and
// its own room.
std::uint32_t sim_slot_seed(const PciLocation& where);

// The I/O base of a card placed with the default resources.
inline constexpr std::uint16_t kSimDefaultPort = 0xE000;

// The I/O base and Interrupt Line of each extra card (in the order of extra_cards), as a PC's
// firmware gives them, in the order of the slots: each its own I/O base (from E000 up in steps
// of 20, past those of the card and the other device of the card's vendor), and its own line
// from 11, 10, 9, 5, 15, 14, 7 and 3 while one of them is free (the card's taken), then shared.
struct SimCardResources {
    std::uint16_t io_base = 0;
    std::uint8_t interrupt_line = 0;
};
std::vector<SimCardResources> sim_extra_card_resources(const SimPcOptions& options);

// True when a device of the simulated bus other than the extra cards sits there.
bool sim_location_taken(const SimPcOptions& options, const PciLocation& where);

// The bus: a host bridge, a PCI-to-PCI bridge, an ISA bridge, another device of the card's
// vendor and, unless left out, the card; then the extra cards.
SimBus make_sim_bus(const SimPcOptions& options);

}  // namespace adda
