/*
 * Delays go through the console, which is handed the clock to wait on.
 */
#include "platform/clock.h"

#include "platform/console.h"
#include "platform/pc.h"

void delay(unsigned ms) {
    required(pc().console, "console").wait(required(pc().clock, "clock"), ms);
}
