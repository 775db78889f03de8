// SPDX-License-Identifier: GPL-2.0-or-later
// --list's verdict on one card's register: whether this user can reach it now, and if not why
// and what to do, from facts gathered beforehand (the route's answer, the file's owner and
// mode, the account, the kernel). Pure: it asks nothing of the system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "pc/linux/card_route.h"
#include "pc/linux/kernel_facts.h"

namespace adda {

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
    // The card's PCI command register, from its configuration header.
    std::uint16_t command = kPciCommandIoSpace;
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

}  // namespace adda
