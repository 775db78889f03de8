// SPDX-License-Identifier: GPL-2.0-or-later
// The card's 16-bit register on a Linux PC: through the card's own sysfs I/O resource file, or
// through x86 port I/O where that is all there is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pc/linux/card_route.h"
#include "pc/linux/register_routes.h"
#include "services/port_io.h"

namespace adda {

// Where the last discovery found the card; nullopt when no discovery read a card's BARs.
using CardLocator = std::function<std::optional<DiscoveredCard>()>;

// The route to the register is chosen at the first access of a port, once per run. The card's
// sysfs folder (devices/<slot>, resolved to its real path) is held open first, and everything
// after goes through that descriptor, never through a name: its vendor and device must still
// be the card's, and its configuration space must still give the I/O base the menu showed (a
// card gone or replaced since discovery fails the run with a line), and its command register
// must show its I/O decoding on (a card that does not decode its ports reads FFFFh at every
// one, and is refused with the setpci command that turns decoding on); the kernel's lines for
// its BARs are read from its resource file, and card_route() picks the I/O BAR that holds both
// bytes. That BAR's resourceN is opened read/write only when it is a regular file of the held
// folder's own file system, never through a symbolic link, and kept open. When that file is
// not there or cannot be opened, ioperm is asked for exactly the two bytes, with CAP_SYS_RAWIO
// raised for that call only. Which route is opened, the routes' probes choose over the facts
// --list judges by (register_routes.h): a file that refuses a process with CAP_SYS_RAWIO is
// not opened at all. A port that no I/O BAR of the card holds (the kernel placed the BAR
// elsewhere, or it is a memory range) is refused before anything is opened for writing or
// granted. Once the route is held, every capability the process has is given up, before the
// first access: neither the open descriptor nor the ioperm grant needs one any more. Before the
// first access the card is locked too (lock_card), on either route the same lock: its own
// folder, opened read-only through the held one; a card another program holds fails the run
// with status 5.
//
// A refused route, a later use of a different port, or a transfer that fails (a card that is
// gone, a kernel that is locked down) throws a RunFailure (services/run_failure.h) with status
// 4 and the line that says why; the run that made the access catches it, gives the terminal
// back and ends with that line. No failed access is ever taken for a value.
// Every call to the kernel and the processor goes through the host's table in use (host_calls.h).
class LinuxCardPorts : public PortIo {
  public:
    explicit LinuxCardPorts(CardLocator card, std::string devices = "/sys/bus/pci/devices");
    ~LinuxCardPorts() override;
    LinuxCardPorts(const LinuxCardPorts&) = delete;
    LinuxCardPorts& operator=(const LinuxCardPorts&) = delete;

    void write16(std::uint16_t port, std::uint16_t word) override;
    std::uint16_t read16(std::uint16_t port) override;

  private:
    // The card's folder, held, and what the route read through it.
    struct HeldCard {
        int folder = -1;
        dev_t file_system = 0;
        KernelBars bars{};
    };
    void ensure_access(std::uint16_t port);
    DiscoveredCard located_card(std::uint16_t port);
    HeldCard hold_card(const DiscoveredCard& place, std::uint16_t port);
    // Up to size bytes from the start of one of the held card's files; the count, or -1 with
    // errno set.
    ssize_t read_card_file(int folder, const char* name, void* buf, std::size_t size);
    // name: a file of the folder, or "" for the folder itself.
    [[noreturn]] void unreadable(std::uint16_t port, const char* name, int err);
    CardLocator card_;
    std::string devices_;
    const RegisterRoute* route_ = nullptr;  // the route held, of register_routes()
    HeldRoute held_;
    std::string slot_;  // the card's folder name, for messages
    int lock_fd_ = -1;  // the card's folder, which holds the card's lock
};

}  // namespace adda
