/*
 * Reads and writes the card's 16-bit register with the processor's port instructions. Every access
 * goes through ensure_access, which on first use obtains the two ports, remembers the port and
 * gives up the capabilities before the instruction runs; later accesses only compare the port. The
 * processor and kernel are reached through a PortHardware table, and a build without port I/O
 * fills it with stubs whose grant fails.
 */
#include "platform/linux/x86_ports.h"

#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/linux/fatal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define ADDA_HAVE_PORT_IO 1
#else
#define ADDA_HAVE_PORT_IO 0
#endif

namespace {

const char* program_path() {
    static char path[PATH_MAX] = "adda_test";
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator, hence the byte held back above; on failure the buffer still
    // holds the plain program name.
    if (n > 0) {
        path[n] = '\0';
    }
    return path;
}

#if ADDA_HAVE_PORT_IO
int x86_grant(std::uint16_t port) {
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
    return ENOSYS;
}
void x86_out16(std::uint16_t /*port*/, std::uint16_t /*word*/) {}
std::uint16_t x86_in16(std::uint16_t /*port*/) {
    return 0xFFFF;
}
#endif

}  // namespace

int drop_all_capabilities() {
    cap_t none = cap_init();
    if (none == nullptr) {
        return errno;
    }
    // cap_init starts with every flag clear, so setting that state drops them all; errno is saved
    // before the calls below can change it.
    const int result = cap_set_proc(none) == 0 ? 0 : errno;
    cap_free(none);
    // Ambient capabilities go with the permitted set; cleared here all the same.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0UL, 0UL, 0UL);
    return result;
}

const PortHardware& x86_port_hardware() {
    static const PortHardware hardware{x86_grant, drop_all_capabilities, x86_out16, x86_in16};
    return hardware;
}

void X86Ports::ensure_access(std::uint16_t port) {
    if (granted_) {
        if (port != port_) {
            exit_with_message(1,
                              "the card's I/O base moved from %04Xh to %04Xh, but port access "
                              "is held for %04Xh only: start the program again",
                              port_, port, port_);
        }
        return;
    }
    // The register also covers port + 1, so FFFEh is the last port that fits: FFFEh + 1 = FFFFh.
    if (port > 0xFFFE) {
        exit_with_message(1,
                          "the card's register at I/O port %04Xh runs past the end of the "
                          "I/O space",
                          port);
    }
    const int err = hw_.grant(port);
    // Told apart from other errors because neither root nor setcap helps here.
    if (err == ENOSYS) {
        exit_with_message(1,
                          "this build has no x86 port I/O, so it cannot reach the card's "
                          "register at I/O port %04Xh",
                          port);
    }
    if (err != 0) {
        exit_with_message(1,
                          "no access to I/O port %04Xh-%04Xh (%s): run as root, or grant the "
                          "program port access with: setcap cap_sys_rawio+ep %s",
                          port, static_cast<unsigned>(port + 1), std::strerror(err),
                          program_path());
    }
    granted_ = true;
    port_ = port;
    // Must follow the grant: ioperm needs CAP_SYS_RAWIO, but the ports it opened stay open once
    // the capability is gone.
    const int drop_err = hw_.drop_capabilities();
    if (drop_err != 0) {
        exit_with_message(1, "could not give up the process's capabilities (%s)",
                          std::strerror(drop_err));
    }
}

void X86Ports::write16(std::uint16_t port, std::uint16_t word) {
    ensure_access(port);
    hw_.out16(port, word);
}

std::uint16_t X86Ports::read16(std::uint16_t port) {
    ensure_access(port);
    return hw_.in16(port);
}
