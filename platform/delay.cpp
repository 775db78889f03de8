/*
 * Holds the one clock that delays run on; it must be installed before the first delay.
 */
#include "platform/delay.h"

#include <cstdio>
#include <cstdlib>

#include "platform/console.h"

namespace {
Clock* current = nullptr;
}

void install_clock(Clock* clock) {
    // The pointer is borrowed, never freed here; after null, installed_clock() aborts.
    current = clock;
}

Clock& installed_clock() {
    if (current == nullptr) {
        std::fputs("adda_test: no clock installed\n", stderr);
        std::abort();
    }
    return *current;
}

void delay(unsigned ms) {
    installed_console().wait(installed_clock(), ms);
}
