/*
 * Routes outport and inport to the PortIo object installed last; an access with none installed
 * prints a line and aborts.
 */
#include "platform/port.h"

#include <cstdio>
#include <cstdlib>

namespace {
PortIo* current = nullptr;

PortIo& io() {
    if (current == nullptr) {
        std::fputs("adda_test: no port I/O installed\n", stderr);
        std::abort();
    }
    return *current;
}
}  // namespace

void install_port_io(PortIo* port_io) {
    // Only the pointer is kept, so the object must outlive its use.
    current = port_io;
}
void outport(std::uint16_t port, std::uint16_t word) {
    io().write16(port, word);
}
std::uint16_t inport(std::uint16_t port) {
    return io().read16(port);
}
