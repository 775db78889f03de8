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
    if (n > 0) {
        path[n] = '\0';
    }
    return path;
}

}  // namespace

bool drop_all_capabilities() {
    cap_t none = cap_init();
    if (none == nullptr) {
        return false;
    }
    const bool ok = cap_set_proc(none) == 0;
    cap_free(none);
    // Ambient capabilities go with the permitted set; say so explicitly for older kernels.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0UL, 0UL, 0UL);
    return ok;
}

void X86Ports::ensure_access(std::uint16_t port) {
    if (granted_) {
        if (port != port_) {
            exit_with_message(1,
                              "the card's I/O base moved from %04Xh to %04Xh; port access was "
                              "granted for %04Xh only: start the program again",
                              port_, port, port_);
        }
        return;
    }
#if ADDA_HAVE_PORT_IO
    if (port > 0xFFFE || ioperm(port, 2, 1) != 0) {
        const int err = errno;
        exit_with_message(1,
                          "no access to I/O port %04Xh-%04Xh (%s): run as root, or grant the "
                          "program port access with: setcap cap_sys_rawio+ep %s",
                          port, static_cast<unsigned>(port + 1), std::strerror(err),
                          program_path());
    }
    granted_ = true;
    port_ = port;
    if (!drop_all_capabilities()) {
        exit_with_message(1, "could not give up the process's capabilities (%s)",
                          std::strerror(errno));
    }
#else
    exit_with_message(1,
                      "this build has no x86 port I/O, so it cannot reach the card's register at "
                      "I/O port %04Xh",
                      port);
#endif
}

void X86Ports::write16(std::uint16_t port, std::uint16_t word) {
    ensure_access(port);
#if ADDA_HAVE_PORT_IO
    outw(word, port);
#else
    (void)word;
#endif
}

std::uint16_t X86Ports::read16(std::uint16_t port) {
    ensure_access(port);
#if ADDA_HAVE_PORT_IO
    return inw(port);
#else
    return 0xFFFF;
#endif
}
