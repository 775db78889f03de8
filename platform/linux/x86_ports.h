// The card's register through x86 port I/O.
#pragma once

#include <cstdint>

#include "platform/port.h"

// Access is asked for at the first use of a port, for exactly the two bytes of that 16-bit
// register. Once held, every capability the process has is given up, so nothing can widen it.
// A refusal, or a later use of a different port, ends the program with a line that says why.
class X86Ports : public PortIo {
public:
    void write16(std::uint16_t port, std::uint16_t word) override;
    std::uint16_t read16(std::uint16_t port) override;

private:
    void ensure_access(std::uint16_t port);

    bool granted_ = false;
    std::uint16_t port_ = 0;
};

// Gives up all capabilities: effective, permitted, inheritable and ambient. False on failure.
bool drop_all_capabilities();
