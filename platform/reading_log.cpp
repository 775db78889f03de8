#include "platform/reading_log.h"

namespace {
ReadingLog* current = nullptr;
}

void install_reading_log(ReadingLog* log) {
    current = log;
}

void logreading(std::int16_t sample, double voltage, std::int16_t humidity) {
    if (current != nullptr) {
        current->record(sample, voltage, humidity);
    }
}
