/*
 * Forwards 16-bit port writes and reads to the ports object held by pc().
 */
#include "platform/port_io.h"

#include "platform/pc.h"

void outport(std::uint16_t port, std::uint16_t word) {
    required(pc().ports, "port I/O").write16(port, word);
}
std::uint16_t inport(std::uint16_t port) {
    return required(pc().ports, "port I/O").read16(port);
}
