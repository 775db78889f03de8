/*
 * Passes each reading to the log held by pc(), or drops it when there is none.
 */
#include "platform/reading_log.h"

#include "platform/pc.h"

void logreading(std::int16_t sample, double voltage, std::int16_t humidity) {
    if (ReadingLog* log = pc().readings) {
        log->record(sample, voltage, humidity);
    }
}
