// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/linux_card_ports.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "backends/linux/die.h"
#include "backends/linux/exit_status.h"

namespace adda {

namespace {

// Carries 16-bit words to and from the card's register by one of two routes: the card's sysfs
// resource file, or x86 port instructions when that file cannot be opened. write16 and read16 both
// go through ensure_access, which on the first call locates the card, obtains a route, remembers
// it with the port and drops the capabilities. Later calls only compare the port with the
// remembered one. Failures end the program with a message, so callers get no error value to check.
const char* program_path() {
    static char path[PATH_MAX] = "adda_test";
    // readlink writes no terminator, so one byte is kept free for it. If the call fails, the
    // initial name stays in place.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
    }
    return path;
}

// Gives a clause, not a sentence, because refuse_x86 sets it after "and" in its messages.
std::string x86_reason(int err) {
    if (err == ENOSYS) {
        return "the running kernel has no x86 port I/O (CONFIG_X86_IOPL_IOPERM)";
    }
    return std::string("x86 port I/O was refused too (") + std::strerror(err) + ")";
}

}  // namespace

LinuxCardPorts::LinuxCardPorts(CardLocator card, std::string devices, const IoResourceCalls& files,
                               const X86Ports& x86, const CapabilityCalls& caps)
    : card_(std::move(card)), devices_(std::move(devices)), files_(files), x86_(x86), caps_(caps) {}

LinuxCardPorts::~LinuxCardPorts() {
    // On the x86 route fd_ still holds the -1 of the failed open, and there is nothing to close.
    if (fd_ >= 0) {
        files_.close(fd_);
    }
}

// Picks the advice that fits both failures, and each branch ends the program. A file refused with
// EACCES leads to the group advice whatever the x86 error was. A file that failed with ENOENT
// leads to the setcap advice if the x86 grant gave EPERM, but to neither if the kernel has no port
// I/O.
void LinuxCardPorts::refuse_x86(std::uint16_t port, int x86_err, int open_err,
                                const std::string& sysfs_why) {
    if (open_err == EACCES || open_err == EPERM) {
        exit_with_message(exit_status::kNoAccess,
                          "no access to the card's register at I/O port %04Xh: %s refused it "
                          "(%s), and %s; join the group '%s' that may use the card (sudo "
                          "adduser $USER %s, then log in again), or run as root",
                          port, path_.c_str(), std::strerror(open_err), x86_reason(x86_err).c_str(),
                          kCardAccessGroup, kCardAccessGroup);
    }
    if (x86_err == ENOSYS) {
        exit_with_message(exit_status::kNoAccess,
                          "the card's register at I/O port %04Xh cannot be reached: %s, and %s",
                          port, sysfs_why.c_str(), x86_reason(x86_err).c_str());
    }
    exit_with_message(exit_status::kNoAccess,
                      "no access to I/O port %04Xh-%04Xh (%s): run as root, or grant the "
                      "program port access with: setcap cap_sys_rawio+ep %s (%s)",
                      port, static_cast<unsigned>(port + 1), std::strerror(x86_err), program_path(),
                      sysfs_why.c_str());
}

void LinuxCardPorts::ensure_access(std::uint16_t port) {
    if (route_ != Route::None) {
        // The menu probes again on every pass, so a changed base can arrive here. The open file,
        // start_ and the port grant all belong to the first port, and the capabilities are already
        // gone.
        if (port != port_) {
            exit_with_message(exit_status::kNoAccess,
                              "the card's I/O base moved from %04Xh to %04Xh, but port access "
                              "is held for %04Xh only: start the program again",
                              port_, port, port_);
        }
        return;
    }
    // The register takes two byte ports, so FFFEh is the last base that fits: FFFFh would need
    // 10000h as its second port.
    if (port > 0xFFFE) {
        exit_with_message(exit_status::kNoAccess,
                          "the card's register at I/O port %04Xh runs past the end of the "
                          "I/O space",
                          port);
    }
    // This call also sets start_, which the file transfers need for their offset.
    path_ = card_route_path(port);
    fd_ = files_.open(path_.c_str());
    if (fd_ >= 0) {
        route_ = Route::Sysfs;
    } else {
        // errno is saved at once, because the string building and the calls below may change it.
        const int open_err = errno;
        const std::string sysfs_why = path_ + " cannot be opened (" + std::strerror(open_err) + ")";
        // The port lies inside one of the card's own I/O BARs: the grant reaches the card and
        // nothing else.
        caps_.raise_rawio();
        const int x86_err = x86_.grant(port);
        if (x86_err != 0) {
            refuse_x86(port, x86_err, open_err, sysfs_why);
        }
        route_ = Route::X86;
    }
    port_ = port;
    // Both routes come through here, after access is held and before the first transfer. If the
    // drop fails, the program ends without having touched the register.
    const int drop_err = caps_.drop_all();
    if (drop_err != 0) {
        exit_with_message(exit_status::kNoAccess,
                          "could not give up the process's capabilities (%s)",
                          std::strerror(drop_err));
    }
}

// The card's own resource file for the register at port, or the end of the program with the
// reason, before anything is opened or granted.
std::string LinuxCardPorts::card_route_path(std::uint16_t port) {
    // The locator is asked at the first access, not in the constructor, so discovery must have
    // found the card before a port is read or written.
    const std::optional<CardPlace> place = card_();
    if (!place) {
        exit_with_message(exit_status::kNoAccess,
                          "I/O port %04Xh is not reached: no discovery has told which PCI "
                          "function is the card; nothing was written to the port",
                          port);
    }
    const std::string slot = slot_name(place->slot);
    if (!place->bars) {
        exit_with_message(exit_status::kNoAccess,
                          "I/O port %04Xh is not reached for the card at %s: the kernel's "
                          "resource lines for the card (%s/%s/resource) cannot be read; nothing "
                          "was written to the port",
                          port, slot.c_str(), devices_.c_str(), slot.c_str());
    }
    // The port has to fall in one of the card's own BARs. If it does not, route.bar is empty and
    // route.why carries the reason for the message.
    const CardRoute route = card_route(devices_, place->slot, *place->bars, port, place->bar_read);
    if (!route.bar) {
        exit_with_message(exit_status::kNoAccess,
                          "I/O port %04Xh is not reached for the card at %s: %s; nothing was "
                          "written to the port",
                          port, slot.c_str(), route.why.c_str());
    }
    // File offsets count from the BAR's first port: with a BAR at D000h, a register at D004h is at
    // offset 4.
    start_ = route.start;
    return route.path;
}

// Sorts a failed transfer by cause. A count of 0 or 1 is tested first, because errno has a meaning
// only when done is negative.
void LinuxCardPorts::transfer_failed(const char* what, ssize_t done, int err) {
    const char* path = path_.c_str();
    if (done >= 0) {
        exit_with_message(exit_status::kNoAccess,
                          "the card is gone: %s of I/O port %04Xh through %s moved %zd of 2 "
                          "bytes",
                          what, port_, path, done);
    }
    if (err == ENODEV || err == EIO || err == ENXIO) {
        exit_with_message(exit_status::kNoAccess,
                          "the card is gone: %s of I/O port %04Xh through %s failed (%s)", what,
                          port_, path, std::strerror(err));
    }
    if (err == EPERM) {
        exit_with_message(exit_status::kNoAccess,
                          "the kernel is locked down: it refused the %s of I/O port %04Xh "
                          "through %s (%s) although the file opened",
                          what, port_, path, std::strerror(err));
    }
    exit_with_message(exit_status::kNoAccess, "the %s of I/O port %04Xh through %s failed (%s)",
                      what, port_, path, std::strerror(err));
}

void LinuxCardPorts::write16(std::uint16_t port, std::uint16_t word) {
    ensure_access(port);
    if (route_ == Route::X86) {
        x86_.out16(port, word);
        return;
    }
    // The file takes the low byte first, whatever the host's byte order: 1081h goes out as 81h,
    // 10h.
    const unsigned char bytes[2] = {static_cast<unsigned char>(word & 0xFF),
                                    static_cast<unsigned char>(word >> 8)};
    const auto offset = static_cast<off_t>(port - start_);
    ssize_t n = 0;
    // An interrupted call has moved nothing, so repeating it does not write the word twice.
    do {
        n = files_.pwrite(fd_, bytes, sizeof bytes, offset);
    } while (n < 0 && errno == EINTR);
    // A short count is treated as a failure and not continued, since the register is written as
    // one 16-bit word.
    if (n != static_cast<ssize_t>(sizeof bytes)) {
        transfer_failed("write", n, errno);
    }
}

std::uint16_t LinuxCardPorts::read16(std::uint16_t port) {
    ensure_access(port);
    if (route_ == Route::X86) {
        return x86_.in16(port);
    }
    unsigned char bytes[2] = {};
    const auto offset = static_cast<off_t>(port - start_);
    ssize_t n = 0;
    do {
        n = files_.pread(fd_, bytes, sizeof bytes, offset);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof bytes)) {
        transfer_failed("read", n, errno);
    }
    // The low byte comes first here too: 34h, 12h gives 1234h.
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

}  // namespace adda
