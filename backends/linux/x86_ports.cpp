// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/x86_ports.h"

#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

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
    // Both bytes of a 16-bit transfer need the grant: for 0x300, ports 0x300 and 0x301.
    return ioperm(port, 2, 1) == 0 ? 0 : errno;
}
void x86_out16(std::uint16_t port, std::uint16_t word) {
    // outw takes the value before the port.
    outw(word, port);
}
std::uint16_t x86_in16(std::uint16_t port) {
    return inw(port);
}
#else
int x86_grant(std::uint16_t /*port*/) {
    // The grant fails, so a caller that checks it never takes the 0xFFFF below for a register
    // value.
    return ENOSYS;
}
void x86_out16(std::uint16_t /*port*/, std::uint16_t /*word*/) {}
std::uint16_t x86_in16(std::uint16_t /*port*/) {
    return 0xFFFF;
}
#endif

}  // namespace

int drop_all_capabilities() {
    // A new state has every flag cleared, so setting it empties the effective, permitted and
    // inheritable sets together.
    cap_t none = cap_init();
    if (none == nullptr) {
        return errno;
    }
    // errno is kept here, before cap_free and prctl can change it.
    const int result = cap_set_proc(none) == 0 ? 0 : errno;
    cap_free(none);
    // Ambient capabilities go with the permitted set; cleared here all the same.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0UL, 0UL, 0UL);
    return result;
}

const X86Ports& x86_port_hardware() {
    static const X86Ports hardware{x86_grant, drop_all_capabilities, x86_out16, x86_in16};
    return hardware;
}

}  // namespace adda
