// SPDX-License-Identifier: GPL-2.0-or-later
#include "services/port_io.h"

#include "services/pc.h"

void outport(std::uint16_t port, std::uint16_t word) {
    adda::required(adda::pc().ports, "port I/O").write16(port, word);
}
std::uint16_t inport(std::uint16_t port) {
    return adda::required(adda::pc().ports, "port I/O").read16(port);
}
