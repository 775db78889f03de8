// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/register_routes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "host/card_group.h"
#include "host/host_calls.h"
#include "host/privilege.h"
#include "pc/linux/io_resource.h"
#include "pc/linux/kernel_facts.h"
#include "services/exit_status.h"
#include "services/run_failure.h"

namespace adda {

namespace {

// Builds the refusals of both probes: reason says why access fails, fix what the user can do about
// it. An empty fix means there is nothing to suggest, as in probe_routes when neither route serves
// the card.
AccessVerdict no(std::string reason, std::string fix) {
    return AccessVerdict{false, std::move(reason), std::move(fix)};
}

std::string octal_mode(mode_t mode) {
    char text[16];
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits: a
    // regular file's 0100660 prints as "0660".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The card's own resource file for the BAR that holds the port.

std::string resource_name(unsigned bar) {
    // BAR 2 gives "resource2", a name relative to the card's folder.
    return "resource" + std::to_string(bar);
}

// Only a regular file of the card's own sysfs folder is the kernel's window on the BAR.
bool is_kernels_file(const struct stat& seen, dev_t file_system) {
    // The device comparison turns away a regular file that another filesystem, mounted over the
    // name, puts there.
    return S_ISREG(seen.st_mode) && seen.st_dev == file_system;
}

// Judges from the gathered facts alone. The tests go from the most specific cause to the general
// one, because each cause has its own remedy and the first match is what the user reads.
std::optional<AccessVerdict> probe_sysfs(const AccessFacts& facts) {
    if (facts.route.kind != RouteAnswer::Kind::File) {
        return std::nullopt;
    }
    // Whether the file opens outranks the mode bits: root, for one, may open a file whose mode
    // would refuse others.
    if (facts.can_open_rw) {
        return AccessVerdict{true, "", ""};
    }
    const std::string& path = facts.route.path;
    const std::string ownership =
        " (mode " + octal_mode(facts.mode) + ", " + facts.owner_name + ":" + facts.group_name + ")";
    // Both bits must be set. Mode 0640 gives 0040 here, so a group that can only read does not
    // count as one worth joining.
    const bool group_rw = (facts.mode & 0060) == 0060;
    const bool other_rw = (facts.mode & 0006) == 0006;
    if (group_rw && !facts.process_in_group) {
        // A process keeps the groups it was given at login. A user already listed in the group
        // needs only a new login, and adduser would change nothing.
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
    // Mode 0600 with owner root lands here. Mode 0660 does not, whatever its group, since the file
    // is then open to more than root.
    if (facts.owner == 0 && !group_rw && !other_rw) {
        return no(path + " is root's alone" + ownership + ": the udev rule has not run for it",
                  "sudo udevadm trigger --action=add " + facts.device_dir +
                      " (the adda-test package installs the rule and the group " +
                      kCardAccessGroup + ")");
    }
    // What remains, such as mode 0640, or a group that this process is already in but whose file
    // still refuses it. The mode and the names are shown because no single cause is known.
    return no(path + " does not let " + facts.user_name + " read and write it" + ownership,
              std::string("the package's udev rule gives it to the group ") + kCardAccessGroup +
                  " with mode 0660: sudo udevadm trigger --action=add " + facts.device_dir);
}

// The one place where the card's resourceN is opened: false with errno set when the file is not
// there or refuses the open (the port fallback's cases).
bool open_sysfs(RouteOpening& opening, HeldRoute& held) {
    const HostCalls& files = host_calls();
    // An O_PATH descriptor allows fstat but neither reading nor writing, so the file is examined
    // before the opening that could act on it.
    const std::string name = resource_name(opening.bar);
    // Looked at first, without opening it for any access.
    const int look = open_in_folder(opening.folder, name.c_str(), O_PATH);
    // errno is still that of the failed opening, and open_route stores it for the next route's
    // message.
    if (look < 0) {
        return false;
    }
    struct stat seen {};
    // Stays null while the file passes the checks. Once set, it ends the run with an exception
    // instead of returning false, so a wrong file never leads on to the port fallback.
    const char* what = nullptr;
    if (files.fstat(look, &seen) != 0) {
        what = "cannot be looked at";
    } else if (S_ISLNK(seen.st_mode)) {
        what = "is a symbolic link";
    } else if (!is_kernels_file(seen, opening.file_system)) {
        what = "is not a file of the card's own folder";
    }
    int fd = -1;
    if (what == nullptr) {
        // The name is resolved a second time here, so it may lead to another file than the one
        // examined. Device and inode together identify a file, and both must equal those seen
        // through look.
        fd = open_in_folder(opening.folder, name.c_str(), O_RDWR);
        struct stat opened {};
        if (fd < 0 && errno == ELOOP) {
            what = "is a symbolic link";
        } else if (fd >= 0 && (files.fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev ||
                               opened.st_ino != seen.st_ino)) {
            what = "changed while it was opened";
        }
    }
    // close may overwrite errno, while the caller needs the reason of the failed O_RDWR opening.
    // It is kept here and put back before the return.
    const int err = errno;
    files.close(look);
    if (what != nullptr) {
        throw_run_failure(exit_status::kNoAccess,
                          "I/O port %04Xh is not reached for the card at %s: %s %s, not the "
                          "kernel's file for the card's BAR %u; nothing was written to the port",
                          opening.port, opening.slot.c_str(), opening.path.c_str(), what,
                          opening.bar);
    }
    errno = err;
    // The file passed the checks but refused this user, for example with EACCES. That is an
    // ordinary failure, and the next route may try.
    if (fd < 0) {
        return false;
    }
    // From here held owns the descriptor, and close_sysfs releases it.
    held.fd = fd;
    return true;
}

// Turns an incomplete transfer into the run's message. done is tested first because errno means
// something only after a negative result: a count of 0 or 1 is a short transfer and err is then
// ignored.
[[noreturn]] void transfer_failed(const HeldRoute& held, const char* what, ssize_t done, int err) {
    const char* path = held.path.c_str();
    if (done >= 0) {
        throw_run_failure(exit_status::kNoAccess,
                          "the card is gone: %s of I/O port %04Xh through %s moved %zd of 2 "
                          "bytes",
                          what, held.port, path, done);
    }
    // These errors come from the device behind the file rather than from permissions, so they
    // share the message of a short transfer.
    if (err == ENODEV || err == EIO || err == ENXIO) {
        throw_run_failure(exit_status::kNoAccess,
                          "the card is gone: %s of I/O port %04Xh through %s failed (%s)", what,
                          held.port, path, std::strerror(err));
    }
    // Permission was already settled when the file opened, so EPERM at the transfer is reported as
    // the kernel's lockdown and not as a missing group.
    if (err == EPERM) {
        throw_run_failure(exit_status::kNoAccess,
                          "the kernel is locked down: it refused the %s of I/O port %04Xh "
                          "through %s (%s) although the file opened",
                          what, held.port, path, std::strerror(err));
    }
    throw_run_failure(exit_status::kNoAccess, "the %s of I/O port %04Xh through %s failed (%s)",
                      what, held.port, path, std::strerror(err));
}

void write_sysfs(const HeldRoute& held, std::uint16_t word) {
    // The low byte goes first, whatever the host's byte order: 0x1234 is sent as 0x34, 0x12.
    const unsigned char bytes[2] = {static_cast<unsigned char>(word & 0xFF),
                                    static_cast<unsigned char>(word >> 8)};
    // The file begins at the BAR's first port. With start 0xE000 and port 0xE002 the offset is 2.
    // held.start must not exceed held.port.
    const auto offset = static_cast<off_t>(held.port - held.start);
    ssize_t n = 0;
    // A signal before any byte moved gives EINTR, and the whole word is sent again. A short count
    // is not continued, since the register takes its 16 bits in one access.
    do {
        n = host_calls().pwrite(held.fd, bytes, sizeof bytes, offset);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof bytes)) {
        transfer_failed(held, "write", n, errno);
    }
}

std::uint16_t read_sysfs(const HeldRoute& held) {
    unsigned char bytes[2] = {};
    // The same offset into the BAR as in write_sysfs.
    const auto offset = static_cast<off_t>(held.port - held.start);
    ssize_t n = 0;
    do {
        n = host_calls().pread(held.fd, bytes, sizeof bytes, offset);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof bytes)) {
        transfer_failed(held, "read", n, errno);
    }
    // The shift binds tighter than the or: bytes 0x34, 0x12 give 0x1234, the reverse of
    // write_sysfs.
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

void close_sysfs(HeldRoute& held) {
    // Setting fd to -1 makes a second call do nothing, so a descriptor number that has since been
    // reused is not closed by mistake.
    if (held.fd >= 0) {
        host_calls().close(held.fd);
        held.fd = -1;
    }
}

// x86 port I/O, where the kernel made no file for the BAR, or its file refuses this user: the
// run then falls back to the ports, and --list gives their verdict where they serve the card.

std::optional<AccessVerdict> probe_x86(const AccessFacts& facts) {
    // With no say for the ports, nullopt leaves the verdict to the sysfs probe.
    if (!port_fallback_applies(facts)) {
        return std::nullopt;
    }
    const RouteAnswer& route = facts.route;
    // Kernel support is judged before the capability, because CAP_SYS_RAWIO is of no use to a
    // kernel without ioperm.
    if (facts.kernel_ioperm == KernelIoperm::Absent) {
        return no(route.why,
                  "the x86 port fallback cannot serve either: the running kernel has no "
                  "ioperm (CONFIG_X86_IOPL_IOPERM)");
    }
    // Unknown counts as a refusal even when the capability is held. The run may still get through:
    // with no route chosen, open_route tries them in turn and lets ioperm itself answer.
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

std::string x86_reason(int err) {
    // ENOSYS means the call does not exist, so it gets its own wording. Other errors are shown
    // with the system's text.
    if (err == ENOSYS) {
        return "the running kernel has no x86 port I/O (CONFIG_X86_IOPL_IOPERM)";
    }
    return std::string("x86 port I/O was refused too (") + std::strerror(err) + ")";
}

// Picks the advice from both failures: open_err says why the resource file was not opened, x86_err
// why ioperm refused.
[[noreturn]] void refuse_x86(const RouteOpening& opening, int x86_err,
                             const std::string& sysfs_why) {
    const std::uint16_t port = opening.port;
    const int open_err = opening.open_err;
    // The file exists but refused this user, so joining the group is the first remedy, even where
    // the ports are missing as well.
    if (open_err == EACCES || open_err == EPERM) {
        throw_run_failure(exit_status::kNoAccess,
                          "no access to the card's register at I/O port %04Xh: %s refused it "
                          "(%s), and %s; join the group '%s' that may use the card (sudo "
                          "adduser %s %s, then log in again), or run as root",
                          port, opening.path.c_str(), std::strerror(open_err),
                          x86_reason(x86_err).c_str(), kCardAccessGroup,
                          real_user_name_for_command().c_str(), kCardAccessGroup);
    }
    // Here the file failed for another reason, such as ENOENT, and no capability would help a
    // kernel without ioperm, so no remedy is offered.
    if (x86_err == ENOSYS) {
        throw_run_failure(exit_status::kNoAccess,
                          "the card's register at I/O port %04Xh cannot be reached: %s, and %s",
                          port, sysfs_why.c_str(), x86_reason(x86_err).c_str());
    }
    // The register is 16 bits wide and takes two ports: for 0xE002 the message names E002h-E003h.
    throw_run_failure(exit_status::kNoAccess,
                      "no access to I/O port %04Xh-%04Xh (%s): run as root, or grant the "
                      "program port access with: setcap cap_sys_rawio+ep %s (%s)",
                      port, static_cast<unsigned>(port + 1), std::strerror(x86_err),
                      program_path().c_str(), sysfs_why.c_str());
}

bool open_x86(RouteOpening& opening, HeldRoute& held) {
    // Built from the stored open_err, because the calls below may change errno.
    const std::string sysfs_why =
        opening.path + " cannot be opened (" + std::strerror(opening.open_err) + ")";
    // The port lies inside one of the card's own I/O BARs, as the card's held folder lists
    // them: the grant reaches the card and nothing else. CAP_SYS_RAWIO leaves the effective
    // set right after the call, granted or refused.
    host_calls().raise_rawio();
    const int x86_err = host_calls().ioperm(opening.port);
    // Runs before either result is examined, so that a refused grant gives up the capabilities
    // too.
    const int drop_err = host_calls().drop_all_capabilities();
    if (x86_err != 0) {
        refuse_x86(opening, x86_err, sysfs_why);
    }
    // The port was granted, but the run does not go on while it may still hold capabilities.
    if (drop_err != 0) {
        throw_run_failure(exit_status::kNoAccess,
                          "could not give up the process's capabilities (%s)",
                          std::strerror(drop_err));
    }
    // Tells the holder of the route that the capabilities are already gone.
    held.capabilities_dropped = true;
    return true;
}

void write_x86(const HeldRoute& held, std::uint16_t word) {
    host_calls().out16(held.port, word);
}

std::uint16_t read_x86(const HeldRoute& held) {
    return host_calls().in16(held.port);
}

// This route has no descriptor to close. The function exists so that the table's close can be
// called for either route.
void close_x86(HeldRoute& /*held*/) {}

}  // namespace

// A route of neither kind gives false. Both probes then return nullopt, and probe_routes falls
// back on route.why.
bool port_fallback_applies(const AccessFacts& facts) {
    const RouteAnswer::Kind kind = facts.route.kind;
    return kind == RouteAnswer::Kind::NoFile ||
           (kind == RouteAnswer::Kind::File && !facts.can_open_rw);
}

const std::array<RegisterRoute, 2>& register_routes() {
    // The order carries meaning: chosen_route returns an index into it, and open_route moves
    // forward from that index and treats the last entry as the final attempt. Being static, the
    // table outlives the references handed out.
    static const std::array<RegisterRoute, 2> routes{{
        {"sysfs resource file", probe_sysfs, open_sysfs, write_sysfs, read_sysfs, close_sysfs},
        {"x86 port I/O", probe_x86, open_x86, write_x86, read_x86, close_x86},
    }};
    return routes;
}

std::optional<std::size_t> chosen_route(const AccessFacts& facts) {
    const std::array<RegisterRoute, 2>& routes = register_routes();
    for (std::size_t n = 0; n < routes.size(); ++n) {
        // A refusal does not end the search. A file that refuses the user, on a kernel with ioperm
        // and with the capability permitted, gives index 1.
        if (const std::optional<AccessVerdict> verdict = routes.at(n).probe(facts);
            verdict && verdict->access) {
            return n;
        }
    }
    return std::nullopt;
}

AccessVerdict probe_routes(const AccessFacts& facts) {
    std::optional<AccessVerdict> first_no;
    for (const RegisterRoute& route : register_routes()) {
        std::optional<AccessVerdict> verdict = route.probe(facts);
        if (verdict && verdict->access) {
            return std::move(*verdict);
        }
        // Keeping the first refusal puts the file's remedy ahead of the ports': a user outside the
        // group is told to join it, not to use setcap.
        if (verdict && !first_no) {
            first_no = std::move(verdict);
        }
    }
    return first_no ? std::move(*first_no) : no(facts.route.why, "");
}

// Mode, owner, group and user names are not gathered here. chosen_route looks only at whether a
// verdict grants access, so the texts that the probes build from them are dropped.
AccessFacts held_route_facts(RouteOpening& opening) {
    AccessFacts facts;
    facts.route.path = opening.path;
    const std::string name = resource_name(opening.bar);
    const int look = open_in_folder(opening.folder, name.c_str(), O_PATH);
    if (look < 0) {
        opening.open_err = errno;
        facts.route.kind = RouteAnswer::Kind::NoFile;
        facts.route.why = "the kernel made no resource file for the card's BAR " +
                          std::to_string(opening.bar) + " (" + opening.path + ")";
    } else {
        facts.route.kind = RouteAnswer::Kind::File;
        // A name there that is not the kernel's file for the BAR is the resource route's to
        // refuse, with its own line.
        struct stat seen {};
        const bool kernels_file =
            host_calls().fstat(look, &seen) == 0 && is_kernels_file(seen, opening.file_system);
        // Another kind of file counts as openable on purpose: the sysfs route is then chosen, and
        // open_sysfs throws its specific message instead of the run turning to the ports.
        facts.can_open_rw = !kernels_file || may_open_rw(opening.folder, name.c_str()) == 0;
        if (!facts.can_open_rw) {
            // Taken before close can change errno. refuse_x86 later chooses its advice by this
            // value.
            opening.open_err = errno;
        }
        host_calls().close(look);
    }
    // The x86 port fallback's own facts, where it has a say, as --list gathers them: a card its
    // resource file serves costs no look at the kernel's configuration.
    if (port_fallback_applies(facts)) {
        const HostCalls& host = host_calls();
        // A null hook means that the running kernel's own configuration is read.
        facts.kernel_ioperm =
            host.kernel_ioperm != nullptr ? host.kernel_ioperm() : running_kernel_ioperm();
        facts.has_cap_sys_rawio = host.rawio_permitted();
    }
    return facts;
}

const RegisterRoute& open_route(RouteOpening& opening, HeldRoute& held) {
    const std::array<RegisterRoute, 2>& routes = register_routes();
    // The probes choose over the facts --list judges too, so that the two never disagree. Where
    // no probe lets this user in, the routes are opened in the table's order all the same: the
    // refusals give the run's line.
    const AccessFacts facts = held_route_facts(opening);
    // The last route is left out of the loop because nothing follows it. Choice 0 tries the file
    // here and goes on to the ports if it fails, while choice 1 skips the loop and keeps the
    // open_err that held_route_facts stored.
    for (std::size_t n = chosen_route(facts).value_or(0); n + 1 < routes.size(); ++n) {
        if (routes.at(n).open(opening, held)) {
            return routes.at(n);
        }
        opening.open_err = errno;
    }
    // The result needs no check: the last route, open_x86, either returns true or throws.
    routes.back().open(opening, held);
    return routes.back();
}

}  // namespace adda
