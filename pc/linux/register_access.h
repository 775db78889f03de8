// SPDX-License-Identifier: GPL-2.0-or-later
// Every card in the machine's sysfs tree, and whether this user can reach each one's register
// now: what --list shows. Nothing here opens a file for writing or touches a port.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulation/pci_slot.h"
#include "pc/linux/card_route.h"

namespace adda {

// One function with the card's identifiers, as the sysfs tree shows it.
struct CardFunction {
    CardSlot slot;
    // The standard header, which any user may read: identifiers, BARs, Interrupt Line.
    std::array<std::uint8_t, 64> config{};
};

// Every function under root (production: /sys/bus/pci/devices) that the slot, if any, matches
// and whose configuration header carries the card's identifiers, vendor and device, in (domain,
// bus, device, function) order. An entry that is not a function's name, or whose header cannot
// be read, is passed over; one line in notes names each such entry that the kernel nonetheless
// calls a card.
std::vector<CardFunction> find_card_functions(const std::string& root,
                                              const std::optional<PciSlot>& slot,
                                              std::uint16_t vendor, std::uint16_t device,
                                              std::vector<std::string>& notes);

enum class Lockdown { None, Integrity, Confidentiality };

// Whether the running kernel was built with ioperm (CONFIG_X86_IOPL_IOPERM), as its own
// configuration says; the listing asks no port-I/O call to learn it.
enum class KernelIoperm { Built, Absent, Unknown };

// From the text of a kernel configuration: Built or Absent (a kernel from before the option,
// which always had ioperm on x86, is Built; one for another architecture is Absent), or
// Unknown for an empty text.
KernelIoperm ioperm_in_kernel_config(const std::string& config);

// The running kernel's configuration, from gz_path (production: /proc/config.gz), else from
// plain_path (production: /boot/config-RELEASE); Unknown when neither can be read. Only a
// regular file is read (no link followed, never a FIFO or a device, whose open or read could
// wait for ever), and at most 4 MiB of its text.
KernelIoperm kernel_ioperm_from(const std::string& gz_path, const std::string& plain_path);

// What the register route (card_route) makes of the card's BARs for its I/O base.
struct RouteAnswer {
    enum class Kind {
        File,        // path is the card's own resource file for the BAR that holds the port
        NotIoRange,  // the route is refused: why says which BAR is no I/O range, or where the
                     // kernel put it instead
        NoFile,      // the kernel lists the BAR as an I/O range, but made no file for it (path)
        NoTable,     // the kernel lists no resources for the card at all (path: the table)
        NoIoBase,    // discovery gives no I/O base, so there is no register to reach
    };
    Kind kind = Kind::NoIoBase;
    std::string path;
    std::string why;
};

// Everything the verdict on one card depends on, gathered beforehand.
struct AccessFacts {
    std::string slot;        // DDDD:BB:DD.F
    std::string device_dir;  // the card's folder in sysfs, for udevadm
    RouteAnswer route;
    Lockdown lockdown = Lockdown::None;
    // Of route.path when it is a file:
    bool can_open_rw = false;  // read and write allowed to this process's effective ids now
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    std::string owner_name;         // the owner's name, or its number when it has none
    std::string group_name;         // the group's name, or its number when it has none
    std::string user_name;          // this user's login name, or the number
    bool process_in_group = false;  // the group is among this process's groups now
    bool listed_in_group = false;   // the group database lists the user as a member
    // Of the x86 port fallback:
    KernelIoperm kernel_ioperm = KernelIoperm::Absent;
    bool has_cap_sys_rawio = false;  // in this process's permitted set
    std::string program;             // the program's own path, for setcap
};

// Access: yes, or no with why and what to do about it.
struct AccessVerdict {
    bool access = false;
    std::string reason;  // empty when access is true
    std::string fix;     // empty when access is true
};

// The verdict, from the facts alone.
AccessVerdict choose_access(const AccessFacts& facts);

// Where the listing looks, and the parts of the running system it asks; tests replace them.
struct ListingSystem {
    std::string devices_root = "/sys/bus/pci/devices";
    std::string lockdown_path = "/sys/kernel/security/lockdown";
    KernelIoperm (*kernel_ioperm)() = nullptr;  // null: the running kernel's configuration
    bool (*has_cap_sys_rawio)() = nullptr;      // null: this process's capabilities are read
    // The x86 port fallback's lock file, whose holder holds a card without a resource file;
    // looked at, never opened. Empty: not looked at.
    std::string port_lock_path = "/dev/port";
};

// The register file that the route would open for this card's I/O base, which discovery took
// from BAR bar_read, and whether this user can open it for reading and writing now.
struct RegisterAccess {
    std::string path;  // empty: none
    AccessVerdict verdict;
};
RegisterAccess register_access(const ListingSystem& system, const CardFunction& card,
                               std::uint16_t io_base, std::optional<unsigned> bar_read);

// The lockdown state that the kernel's lockdown file shows, e.g. "none [integrity]
// confidentiality"; None when the file is missing or unreadable.
Lockdown parse_lockdown(const std::string& text);

}  // namespace adda
