// SPDX-License-Identifier: GPL-2.0-or-later
// The card's 16-bit register on a Linux PC: through its sysfs I/O resource file, or through
// x86 port I/O where that is all there is.
#pragma once

#include <cstdint>
#include <string>

#include "backends/linux/io_resource.h"
#include "backends/linux/x86_ports.h"
#include "services/port_io.h"

namespace adda {

// The group that the package's udev rule gives read/write on the card's I/O resource files.
inline constexpr const char* kCardAccessGroup = "adda";

// The route to the register is chosen at the first access of a port, once per run: the
// resource file of the PCI device whose I/O range holds both bytes, opened read/write and kept
// open; or, when there is no such file or it cannot be opened, ioperm for exactly the two bytes.
// Once the route is held, every capability the process has is given up, before the first
// access: neither the open descriptor nor the ioperm grant needs one any more.
//
// A refused route, a later use of a different port, or a transfer that fails (a card that is
// gone, a kernel that is locked down) ends the program with one line that says why, the
// terminal given back first. No failed access is ever taken for a value.
class LinuxCardPorts : public PortIo {
  public:
    explicit LinuxCardPorts(std::string sysfs_root = "/sys/bus/pci/devices",
                            const IoResourceCalls& files = posix_io_resource_calls(),
                            const X86Ports& x86 = x86_port_hardware());
    ~LinuxCardPorts() override;
    LinuxCardPorts(const LinuxCardPorts&) = delete;
    LinuxCardPorts& operator=(const LinuxCardPorts&) = delete;

    void write16(std::uint16_t port, std::uint16_t word) override;
    std::uint16_t read16(std::uint16_t port) override;

  private:
    enum class Route { None, Sysfs, X86 };
    void ensure_access(std::uint16_t port);
    [[noreturn]] void refuse_x86(std::uint16_t port, int x86_err, int open_err,
                                 const std::string& sysfs_why);
    [[noreturn]] void transfer_failed(const char* what, ssize_t done, int err);

    std::string root_;
    const IoResourceCalls& files_;
    const X86Ports& x86_;
    Route route_ = Route::None;
    std::uint16_t port_ = 0;
    IoResource resource_;
    int fd_ = -1;
};

}  // namespace adda
