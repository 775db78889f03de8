// SPDX-License-Identifier: GPL-2.0-or-later
// x86 port I/O: the processor's in and out instructions and the kernel's ioperm.
#pragma once

#include <cstdint>

#include "pc/linux/kernel_facts.h"

namespace adda {

// What the card's port backend asks of the processor and the kernel; tests put fakes in its place
// so that no real port is ever touched by them.
struct X86Ports {
    // Grants access to the two bytes at port (ioperm); 0 on success, else an errno value. The
    // kernel asks for CAP_SYS_RAWIO in the effective set.
    int (*grant)(std::uint16_t port);
    void (*out16)(std::uint16_t port, std::uint16_t word);
    std::uint16_t (*in16)(std::uint16_t port);
    // Whether the running kernel has ioperm, as its configuration says; asks no port.
    KernelIoperm (*kernel_ioperm)();
};

// The processor's own port instructions and the kernel's ioperm. On a build for a processor
// without port I/O, grant() refuses with ENOSYS.
const X86Ports& x86_port_hardware();

}  // namespace adda
