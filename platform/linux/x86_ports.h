// The card's register through x86 port I/O.
#pragma once

#include <cstdint>

#include "platform/port.h"

// What X86Ports asks of the processor and the kernel; tests put fakes in its place so that no
// real port is ever touched by them.
struct PortHardware {
    // Grants access to the two bytes at port (ioperm); 0 on success, else an errno value.
    int (*grant)(std::uint16_t port);
    // Gives up every capability; 0 on success, else an errno value.
    int (*drop_capabilities)();
    void (*out16)(std::uint16_t port, std::uint16_t word);
    std::uint16_t (*in16)(std::uint16_t port);
};

// The processor's own port instructions and the kernel's ioperm. On a build for a processor
// without port I/O, grant() refuses with ENOSYS.
const PortHardware& x86_port_hardware();

// Access is asked for at the first use of a port, for exactly the two bytes of that 16-bit
// register. Once held, every capability the process has is given up, before the first access,
// so nothing can widen it. A refusal, or a later use of a different port, ends the program with
// a line that says why.
class X86Ports : public PortIo {
  public:
    explicit X86Ports(const PortHardware& hardware = x86_port_hardware()) : hw_(hardware) {}
    void write16(std::uint16_t port, std::uint16_t word) override;
    std::uint16_t read16(std::uint16_t port) override;

  private:
    void ensure_access(std::uint16_t port);

    const PortHardware& hw_;
    bool granted_ = false;
    std::uint16_t port_ = 0;
};

// Gives up all capabilities: effective, permitted, inheritable and ambient. 0 or an errno value.
int drop_all_capabilities();
