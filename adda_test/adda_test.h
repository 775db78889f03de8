// SPDX-License-Identifier: GPL-2.0-or-later
// The card test program: the card's resources, the menu and the loopback test.
#pragma once

#include <cstdint>

// The ESC key's code, which ends the test and the program.
inline constexpr int KEY_ESC = 27;

extern std::uint16_t ioport;  // I/O base of the card's register; 0: no card
extern std::uint16_t irq;     // Interrupt Line byte, only shown
extern std::uint16_t adbit;   // converter resolution in bits, only shown

// The line the menu shows, and an unattended run gives, when there is no card.
inline constexpr const char* CARD_NOT_FOUND = "PCI-12 bit AD/DA Test Program: Can not find card!";

// The probe of the menu's every pass: adbit back to 12, the card's I/O base and Interrupt Line
// into ioport and irq. False, with ioport 0, when there is no card.
bool findcard();

// The menu loop: probes for the card on every pass, shows its resources and runs the chosen
// test; returns when ESC is pressed on the menu or at once when there is no card.
void mainmenu();

// The humidity sensor loopback test on channel 1; returns after ESC and one more key.
void testadloopback();

// One reading of the loopback test: the sample and the values the value line shows.
struct loopbackreading {
    std::int16_t x;         // bits 0 to 11 of the word read
    float voltage;          // x / 512, in volts
    std::int16_t humidity;  // %RH
};

// The value line's figures of a sample, in the loopback test's own precisions: the voltage,
// and the humidity of that voltage. A record's readings are checked against them.
float loopbackvoltage(std::int16_t x);
std::int16_t loopbackhumidity(float voltage);

// One pass of the loopback test on the channel: the four control words with bit 7 held for
// 1 ms, the one read, then 100 ms, the voltage, 100 ms and the humidity. The interactive test
// and the unattended run both take their readings through it.
loopbackreading loopbackpass(std::uint16_t channel);
