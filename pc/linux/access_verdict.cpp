// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/access_verdict.h"

#include <cstdio>
#include <utility>

#include "host/card_group.h"

namespace adda {

namespace {

std::string octal_mode(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

const char* lockdown_name(Lockdown state) {
    return state == Lockdown::Integrity ? "integrity" : "confidentiality";
}

}  // namespace

AccessVerdict choose_access(const AccessFacts& facts) {
    const auto no = [](std::string reason, std::string fix) {
        return AccessVerdict{false, std::move(reason), std::move(fix)};
    };
    const RouteAnswer& route = facts.route;
    // As the run checks it: the card must decode the I/O base it gives before any route to it
    // counts.
    if (route.kind != RouteAnswer::Kind::NoIoBase && (facts.command & kPciCommandIoSpace) == 0) {
        return no(io_decoding_off(facts.command), io_decoding_fix(facts.slot));
    }
    switch (route.kind) {
        case RouteAnswer::Kind::NoIoBase:
            return no(route.why,
                      "the card's configuration gives its register no I/O range: "
                      "look at its BARs with lspci -v -s " +
                          facts.slot);
        case RouteAnswer::Kind::NotIoRange:
            return no(route.why,
                      "the port is in none of the card's own I/O ranges, so no route to it is "
                      "taken: look at the card's resources with lspci -v -s " +
                          facts.slot + " and for a resource conflict in the kernel log (dmesg)");
        case RouteAnswer::Kind::NoTable:
            return no(route.why,
                      "without the kernel's list of the card's I/O ranges neither its resource "
                      "file nor the x86 port fallback is used");
        case RouteAnswer::Kind::NoFile:
        case RouteAnswer::Kind::File: break;
    }
    if (facts.lockdown != Lockdown::None) {
        return no(std::string("the kernel is locked down (") + lockdown_name(facts.lockdown) + ")",
                  "a locked-down kernel refuses port I/O from user space: boot one without "
                  "lockdown (many distributions lock it down under Secure Boot)");
    }
    if (route.kind == RouteAnswer::Kind::NoFile) {
        if (facts.kernel_ioperm == KernelIoperm::Absent) {
            return no(route.why,
                      "the x86 port fallback cannot serve either: the running kernel has no "
                      "ioperm (CONFIG_X86_IOPL_IOPERM)");
        }
        if (facts.kernel_ioperm == KernelIoperm::Unknown) {
            return no(route.why,
                      "the x86 port fallback can serve it only if the running kernel has ioperm "
                      "(CONFIG_X86_IOPL_IOPERM), which its configuration, unreadable here, does "
                      "not say, and only with CAP_SYS_RAWIO: run as root, or sudo setcap "
                      "cap_sys_rawio+ep " +
                          facts.program);
        }
        if (facts.has_cap_sys_rawio) {
            return AccessVerdict{true, "", ""};
        }
        return no(route.why,
                  "the x86 port fallback can serve it with CAP_SYS_RAWIO: run as root, "
                  "or sudo setcap cap_sys_rawio+ep " +
                      facts.program);
    }
    if (facts.can_open_rw) {
        return AccessVerdict{true, "", ""};
    }
    const std::string& path = route.path;
    const std::string ownership =
        " (mode " + octal_mode(facts.mode) + ", " + facts.owner_name + ":" + facts.group_name + ")";
    const bool group_rw = (facts.mode & 0060) == 0060;
    const bool other_rw = (facts.mode & 0006) == 0006;
    if (group_rw && !facts.process_in_group) {
        if (facts.listed_in_group) {
            return no(path + " belongs to the group " + facts.group_name + ", which " +
                          facts.user_name + " joined after this login began",
                      "log in again");
        }
        return no(
            path + " belongs to the group " + facts.group_name + ", which " + facts.user_name +
                " is not in",
            "sudo adduser " + facts.user_name + " " + facts.group_name + ", then log in again");
    }
    if (facts.owner == 0 && !group_rw && !other_rw) {
        return no(path + " is root's alone" + ownership + ": the udev rule has not run for it",
                  "sudo udevadm trigger --action=add " + facts.device_dir +
                      " (the adda-test package installs the rule and the group " +
                      kCardAccessGroup + ")");
    }
    return no(path + " does not let " + facts.user_name + " read and write it" + ownership,
              std::string("the package's udev rule gives it to the group ") + kCardAccessGroup +
                  " with mode 0660: sudo udevadm trigger --action=add " + facts.device_dir);
}

}  // namespace adda
