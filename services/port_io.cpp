// SPDX-License-Identifier: GPL-2.0-or-later
#include "services/port_io.h"

#include "services/pc.h"
#include "services/reading_log.h"

void outport(std::uint16_t port, std::uint16_t word) {
    adda::required(adda::pc().ports, "port I/O").write16(port, word);
}
std::uint16_t inport(std::uint16_t port) {
    const std::uint16_t word = adda::required(adda::pc().ports, "port I/O").read16(port);
    // The read is already done when the log hears of it, so a log that keeps times notes the
    // moment just after it.
    if (adda::ReadingLog* log = adda::pc().readings) {
        log->register_read();
    }
    return word;
}
