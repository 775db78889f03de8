// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/linux_card_ports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "host/host_calls.h"
#include "pc/linux/card_lock.h"
#include "pc/linux/io_resource.h"
#include "services/card_identity.h"
#include "services/exit_status.h"
#include "services/run_failure.h"

namespace adda {

LinuxCardPorts::LinuxCardPorts(CardLocator card, std::string devices)
    : card_(std::move(card)), devices_(std::move(devices)) {}

LinuxCardPorts::~LinuxCardPorts() {
    if (route_ != nullptr) {
        route_->close(held_);
    }
    if (lock_fd_ >= 0) {
        host_calls().close(lock_fd_);
    }
}

void LinuxCardPorts::ensure_access(std::uint16_t port) {
    if (route_ != nullptr) {
        if (port != held_.port) {
            throw_run_failure(exit_status::kNoAccess,
                              "the card's I/O base moved from %04Xh to %04Xh, but port access "
                              "is held for %04Xh only: start the program again",
                              held_.port, port, held_.port);
        }
        return;
    }
    if (port > 0xFFFE) {
        throw_run_failure(exit_status::kNoAccess,
                          "the card's register at I/O port %04Xh runs past the end of the "
                          "I/O space",
                          port);
    }
    const DiscoveredCard place = located_card(port);
    const HeldCard card = hold_card(place, port);
    const CardRoute route = card_route(devices_, place.slot, card.bars, port, place.bar_read);
    if (!route.bar) {
        throw_run_failure(exit_status::kNoAccess,
                          "I/O port %04Xh is not reached for the card at %s: %s; nothing was "
                          "written to the port",
                          port, slot_.c_str(), route.why.c_str());
    }
    RouteOpening opening;
    opening.folder = card.folder;
    opening.file_system = card.file_system;
    opening.bar = *route.bar;
    opening.port = port;
    opening.slot = slot_;
    opening.path = route.path;
    HeldRoute held;
    held.start = route.start;
    held.port = port;
    held.path = route.path;
    route_ = &open_route(opening, held);
    held_ = std::move(held);
    // One program at a time on the card, before its first access, whichever route each takes:
    // the lock is on the card's own folder, which every route holds.
    lock_fd_ = open_in_folder(card.folder, ".", O_RDONLY | O_DIRECTORY);
    if (lock_fd_ < 0) {
        unreadable(port, "", errno);
    }
    lock_card(lock_fd_, slot_);
    host_calls().close(card.folder);
    if (held_.capabilities_dropped) {
        return;
    }
    const int drop_err = host_calls().drop_all_capabilities();
    if (drop_err != 0) {
        throw_run_failure(exit_status::kNoAccess,
                          "could not give up the process's capabilities (%s)",
                          std::strerror(drop_err));
    }
}

// The card as the last discovery found it, or a RunFailure with the reason, before anything is
// opened or granted.
DiscoveredCard LinuxCardPorts::located_card(std::uint16_t port) {
    const std::optional<DiscoveredCard> place = card_();
    if (!place) {
        throw_run_failure(exit_status::kNoAccess,
                          "I/O port %04Xh is not reached: no discovery has told which PCI "
                          "function is the card; nothing was written to the port",
                          port);
    }
    slot_ = slot_name(place->slot);
    return *place;
}

ssize_t LinuxCardPorts::read_card_file(int folder, const char* name, void* buf, std::size_t size) {
    const int fd = open_in_folder(folder, name, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = host_calls().pread(fd, static_cast<char*>(buf) + done, size - done,
                                             static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            host_calls().close(fd);
            errno = err;
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    host_calls().close(fd);
    return static_cast<ssize_t>(done);
}

void LinuxCardPorts::unreadable(std::uint16_t port, const char* name, int err) {
    // The folder itself, or the first file read through it: a function the kernel took away
    // leaves its held folder empty.
    const bool first = *name == '\0' || std::strcmp(name, "vendor") == 0;
    if (first && (err == ENOENT || err == ENODEV)) {
        throw_run_failure(exit_status::kNoAccess, "the card in %s is no longer there",
                          slot_.c_str());
    }
    const std::string path = devices_ + "/" + slot_ + (*name != '\0' ? "/" : "") + name;
    throw_run_failure(exit_status::kNoAccess,
                      "I/O port %04Xh is not reached for the card at %s: %s cannot be read (%s); "
                      "nothing was written to the port",
                      port, slot_.c_str(), path.c_str(), std::strerror(err));
}

// The card's folder, held by its real path, after checking through it that the function there
// is still the card that discovery found, with the I/O base the menu showed; or a RunFailure
// with one line, nothing opened for writing.
LinuxCardPorts::HeldCard LinuxCardPorts::hold_card(const DiscoveredCard& place,
                                                   std::uint16_t port) {
    // devices/<slot> is the kernel's link to the function's own folder; its real path ends in
    // the slot's name. From here on the folder is reached by its descriptor: a device that
    // takes the slot later has another folder, which nothing opened below can reach.
    const std::string entry = devices_ + "/" + slot_;
    std::string real;
    if (!resolve_folder(entry.c_str(), real)) {
        const int err = errno;
        std::string devices_real;
        if (err == ENOENT && !resolve_folder(devices_.c_str(), devices_real)) {
            throw_run_failure(exit_status::kNoAccess,
                              "I/O port %04Xh is not reached for the card at %s: the kernel "
                              "shows no folder of PCI devices (%s: %s); nothing was written to "
                              "the port",
                              port, slot_.c_str(), devices_.c_str(), std::strerror(errno));
        }
        unreadable(port, "", err);
    }
    const std::size_t slash = real.rfind('/');
    if (real.compare(slash + 1, std::string::npos, slot_) != 0) {
        throw_run_failure(exit_status::kNoAccess, "the card in %s is no longer there",
                          slot_.c_str());
    }
    HeldCard card;
    card.folder = hold_folder(real.c_str());
    struct stat folder_st {};
    if (card.folder < 0) {
        // A folder that went, or a name swapped for a link since it was resolved.
        const int err = errno;
        if (err == ELOOP || err == ENOTDIR || err == ENOENT) {
            throw_run_failure(exit_status::kNoAccess, "the card in %s is no longer there",
                              slot_.c_str());
        }
        unreadable(port, "", err);
    }
    if (host_calls().fstat(card.folder, &folder_st) != 0) {
        unreadable(port, "", errno);
    }
    card.file_system = folder_st.st_dev;

    // The kernel's own words for what the function is, as "0x%04x\n".
    std::uint16_t ids[2] = {};
    const char* const id_files[2] = {"vendor", "device"};
    for (int i = 0; i < 2; ++i) {
        char text[16] = {};
        const ssize_t n = read_card_file(card.folder, id_files[i], text, sizeof text - 1);
        if (n < 0) {
            unreadable(port, id_files[i], errno);
        }
        char* end = nullptr;
        const unsigned long value = std::strtoul(text, &end, 16);
        if (end == text || (*end != '\n' && *end != '\0') || value > 0xFFFF) {
            unreadable(port, id_files[i], EINVAL);
        }
        ids[i] = static_cast<std::uint16_t>(value);
    }
    if (ids[0] != place.vendor || ids[1] != place.device) {
        throw_run_failure(exit_status::kNoAccess,
                          "the card in %s is now another device (%04x:%04x)", slot_.c_str(), ids[0],
                          ids[1]);
    }

    // The BAR discovery read must still give the I/O base shown: the low word, bit 0 (the
    // I/O-space indicator) cleared. Without the BAR known, the first of BARs 2 to 5 that gives
    // one, as discovery takes it. The 64-byte header is what any user may read.
    unsigned char config[64] = {};
    if (const ssize_t got = read_card_file(card.folder, "config", config, sizeof config);
        got != static_cast<ssize_t>(sizeof config)) {
        unreadable(port, "config", got < 0 ? errno : EIO);
    }
    const auto bar_value = [&config](unsigned bar) {
        const unsigned at = 0x10 + 4 * bar;
        return static_cast<std::uint32_t>(config[at] | config[at + 1] << 8 | config[at + 2] << 16 |
                                          static_cast<std::uint32_t>(config[at + 3]) << 24);
    };
    const std::uint16_t base = place.bar_read && *place.bar_read < kCardBarCount
                                   ? io_base_of_bar(bar_value(*place.bar_read))
                                   : card_io_base(bar_value).base;
    if (base != port) {
        throw_run_failure(exit_status::kNoAccess,
                          "the card in %s now gives the I/O base %04Xh, not the %04Xh the menu "
                          "showed: start the program again",
                          slot_.c_str(), base, port);
    }
    // A card that does not decode its I/O space reads FFFFh at every port: no reading of it
    // would be true. Its command register is only read here, never set.
    const auto command =
        static_cast<std::uint16_t>(config[kPciCommandOffset] | config[kPciCommandOffset + 1] << 8);
    if ((command & kPciCommandIoSpace) == 0) {
        throw_run_failure(exit_status::kNoAccess,
                          "I/O port %04Xh is not reached for the card at %s: %s; %s; nothing was "
                          "written to the port",
                          port, slot_.c_str(), io_decoding_off(command).c_str(),
                          io_decoding_fix(slot_).c_str());
    }

    // The kernel's lines for the card's BARs: 13 lines of some 57 bytes.
    char table[1024] = {};
    const ssize_t n = read_card_file(card.folder, "resource", table, sizeof table - 1);
    if (n < 0) {
        unreadable(port, "resource", errno);
    }
    card.bars = parse_kernel_bars(std::string_view(table, static_cast<std::size_t>(n)));
    return card;
}

void LinuxCardPorts::write16(std::uint16_t port, std::uint16_t word) {
    ensure_access(port);
    route_->write16(held_, word);
}

std::uint16_t LinuxCardPorts::read16(std::uint16_t port) {
    ensure_access(port);
    return route_->read16(held_);
}

}  // namespace adda
