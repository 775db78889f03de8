// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/x86_ports.h"

#include <cerrno>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define ADDA_HAVE_PORT_IO 1
#else
#define ADDA_HAVE_PORT_IO 0
#endif

namespace adda {

namespace {

#if ADDA_HAVE_PORT_IO
int x86_grant(std::uint16_t port) {
    // A 16-bit access touches port and port + 1, hence the count of 2. The last argument turns
    // access on.
    return ioperm(port, 2, 1) == 0 ? 0 : errno;
}
void x86_out16(std::uint16_t port, std::uint16_t word) {
    // outw takes the value first and the port second.
    outw(word, port);
}
std::uint16_t x86_in16(std::uint16_t port) {
    return inw(port);
}
#else
int x86_grant(std::uint16_t /*port*/) {
    // refuse_x86 reads ENOSYS as having no port I/O at all.
    return ENOSYS;
}
void x86_out16(std::uint16_t /*port*/, std::uint16_t /*word*/) {}
std::uint16_t x86_in16(std::uint16_t /*port*/) {
    // All ones, as a port that nothing answers reads.
    return 0xFFFF;
}
#endif

}  // namespace

const X86Ports& x86_port_hardware() {
    static const X86Ports hardware{x86_grant, x86_out16, x86_in16, running_kernel_ioperm};
    return hardware;
}

}  // namespace adda
