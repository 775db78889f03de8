// SPDX-License-Identifier: GPL-2.0-or-later
#include "services/reading_log.h"

#include "services/pc.h"

void logreading(std::int16_t sample, double voltage, std::int16_t humidity) {
    // With no log installed the reading is dropped, and the caller sees no difference.
    if (adda::ReadingLog* log = adda::pc().readings) {
        log->record(sample, voltage, humidity);
    }
}
