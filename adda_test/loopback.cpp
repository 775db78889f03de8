// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstdint>

#include "adda_test/adda_test.h"
#include "services/clock.h"
#include "services/console.h"
#include "services/port_io.h"
#include "services/reading_log.h"

float loopbackvoltage(std::int16_t x) {
    // 512 counts per volt; every sample divides exactly.
    return static_cast<float>(x) / 512.0f;
}

std::int16_t loopbackhumidity(float voltage) {
    // 2.15 V at 0 %RH, 9 mV per %RH, in exactly these precisions (tests/unit/loopback_test.cpp,
    // all 4096 samples against the exact line).
    const auto x1 = static_cast<float>((static_cast<double>(voltage) - 2.15) * 1000.0);
    return static_cast<std::int16_t>(static_cast<double>(x1) / 9.0);
}

loopbackreading loopbackpass(std::uint16_t channel) {
    // Bit 7 held high with the channel number for 1 ms selects the channel; the pulse on
    // bit 12 starts the conversion, whose result is there to read at once.
    std::uint16_t adc = channel | 0x0080;
    outport(ioport, adc);
    delay(1);
    adc &= 0xFF7F;
    outport(ioport, adc);
    adc |= 0x1000;
    outport(ioport, adc);
    adc &= 0xEFFF;
    outport(ioport, adc);
    const auto x = static_cast<std::int16_t>(inport(ioport) & 0x0FFF);
    delay(100);

    const float voltage = loopbackvoltage(x);
    delay(100);

    const std::int16_t humidity = loopbackhumidity(voltage);
    return loopbackreading{x, voltage, humidity};
}

void testadloopback() {
    clrscr();
    gotoxy(8, 4);
    cprintf("Channel   voltage  hunidity sensor ");
    delay(10);
    const std::uint16_t channel = 1;

    for (;;) {
        const loopbackreading reading = loopbackpass(channel);
        gotoxy(10, channel + 5);
        cprintf("%2d :  %7.5fV  %7d %%RH ", channel + 1, static_cast<double>(reading.voltage),
                reading.humidity);
        logreading(reading.x, static_cast<double>(reading.voltage), reading.humidity);

        if (kbhit() != 0) {
            const auto c = static_cast<std::int16_t>(getch());
            if (c == KEY_ESC) {
                break;
            }
            if (c == 32) {
                getch();
            }
        }
    }
    getch();
}
