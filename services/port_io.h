// SPDX-License-Identifier: GPL-2.0-or-later
// 16-bit x86 I/O port access.
#pragma once

#include <cstdint>

namespace adda {

class PortIo {
  public:
    virtual ~PortIo() = default;
    virtual void write16(std::uint16_t port, std::uint16_t word) = 0;
    virtual std::uint16_t read16(std::uint16_t port) = 0;
};

}  // namespace adda

// One 16-bit write of the port, in program order.
void outport(std::uint16_t port, std::uint16_t word);
// One 16-bit read of the port.
std::uint16_t inport(std::uint16_t port);
