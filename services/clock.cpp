// SPDX-License-Identifier: GPL-2.0-or-later
#include "services/clock.h"

#include "services/console.h"
#include "services/pc.h"

// Looks the console up at each call, keeping no pointer between calls.
void delay(unsigned ms) {
    adda::required(adda::pc().console, "console").wait(ms);
}
