// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/register_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/privilege.h"
#include "pc/linux/account_facts.h"
#include "pc/linux/libpci_bus.h"
#include "pc/linux/register_routes.h"

namespace adda {

namespace {

// Reads up to size bytes from the start of a file opened read-only; the count, or -1 with errno.
ssize_t read_start(const std::string& path, void* buf, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    std::size_t done = 0;
    // A read may return fewer bytes than asked, so the loop goes on from done until size is
    // reached or a read returns 0 at the end of the file. A file shorter than size is no error:
    // its smaller count is returned.
    while (done < size) {
        const ssize_t n =
            ::pread(fd, static_cast<char*>(buf) + done, size - done, static_cast<off_t>(done));
        // An interrupted read moved nothing, and done is unchanged, so the same range is asked for
        // again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
                // close() may overwrite errno, and callers put the reason of the failed read into
                // their messages.
                const int err = errno;
                ::close(fd);
                errno = err;
                return -1;
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return static_cast<ssize_t>(done);
}

// ok tells an empty file (true, empty text) from one that could not be read (false, errno as
// read_start left it). Text past 4096 bytes is cut off.
std::string read_text(const std::string& path, bool& ok) {
    char buf[4096];
    const ssize_t n = read_start(path, buf, sizeof buf);
    ok = n >= 0;
    return ok ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The kernel's own identifiers of the entry, from its vendor and device files.
bool kernel_calls_it_a_card(const std::string& dir, std::uint16_t card_vendor,
                            std::uint16_t card_device) {
    bool ok_vendor = false;
    bool ok_device = false;
    const std::string vendor = read_text(dir + "/vendor", ok_vendor);
    const std::string device = read_text(dir + "/device", ok_device);
    // Base 16 accepts the leading 0x and stops at the newline: "0x12ab\n" gives 12ABh. Both files
    // must have been read, since empty text would convert to 0.
    return ok_vendor && ok_device && std::strtoul(vendor.c_str(), nullptr, 16) == card_vendor &&
           std::strtoul(device.c_str(), nullptr, 16) == card_device;
}

// at() throws for an offset outside the header, but checks the first byte only: 62 is the last
// offset whose two bytes both lie within the 64.
std::uint16_t config16(const std::array<std::uint8_t, 64>& config, unsigned offset) {
    return static_cast<std::uint16_t>(little_endian(&config.at(offset), 2));
}

// The card's lines of its resource file; false when the file cannot be read.
bool read_kernel_bars(const std::string& path, KernelBars& bars) {
    bool ok = false;
    const std::string table = read_text(path, ok);
    if (ok) {
        bars = parse_kernel_bars(table);
    }
    return ok;
}

// The checks run from the cheapest fact to the last one needed, and the first that fails settles
// the kind. The path then names what that kind is about: the resource table for NoTable, the BAR's
// own file for NoFile and File, nothing for the other two.
RouteAnswer route_answer(const std::string& devices_root, const PciAddress& slot,
                         std::uint16_t port, std::optional<unsigned> bar_read) {
    RouteAnswer answer;
    if (port == 0) {
        answer.kind = RouteAnswer::Kind::NoIoBase;
        answer.why = "the card's BARs 2 to 5 give no I/O base";
        return answer;
    }
    const std::string table_path = devices_root + "/" + slot_name(slot) + "/resource";
    KernelBars bars{};
    if (!read_kernel_bars(table_path, bars)) {
        answer.kind = RouteAnswer::Kind::NoTable;
        answer.path = table_path;
        answer.why = "the kernel lists no resources for the card (" + table_path +
                     " cannot be read: " + std::strerror(errno) + ")";
        return answer;
    }
    const CardRoute route = card_route(devices_root, slot, bars, port, bar_read);
    if (!route.bar) {
        answer.kind = RouteAnswer::Kind::NotIoRange;
        answer.why = route.why;
        return answer;
    }
    answer.path = route.path;
    struct stat st {};
    // lstat looks at the name itself and follows no link. Whether this user may open the file is a
    // separate question, answered in register_access.
    if (::lstat(route.path.c_str(), &st) != 0) {
        answer.kind = RouteAnswer::Kind::NoFile;
        answer.why = "the kernel made no resource file for the card's BAR " +
                     std::to_string(*route.bar) + " (" + route.path + ")";
        return answer;
    }
    answer.kind = RouteAnswer::Kind::File;
    return answer;
}

}  // namespace

// An empty result has two meanings, which notes tells apart: no matching function, or a tree or
// header that could not be read. A missing slot means every function is considered.
std::vector<CardHeader> find_card_functions(const std::string& root,
                                            const std::optional<PciSlot>& slot,
                                            std::uint16_t vendor, std::uint16_t device,
                                            std::vector<std::string>& notes) {
    std::vector<CardHeader> cards;
    // No card can be listed, and "none" must not pass for "could not look".
    DIR* look = opendir(root.c_str());
    if (look == nullptr) {
        notes.push_back(root + " cannot be read (" + std::strerror(errno) +
                        "), so no card can be listed");
        return cards;
    }
    closedir(look);
    // The bus the menu reads, over the same tree: root is <sysfs.path>/devices.
    const std::size_t cut = root.rfind('/');
    // For "/sys/bus/pci/devices" the cut is at 12 and open_sysfs gets "/sys/bus/pci". A root that
    // does not end in exactly "/devices", such as one with a trailing slash, gives no bus.
    const std::unique_ptr<LibpciBus> bus =
        cut != std::string::npos && root.compare(cut, std::string::npos, "/devices") == 0
            ? LibpciBus::open_sysfs(root.substr(0, cut))
            : nullptr;
    if (!bus) {
        notes.push_back(root + " cannot be read as a PCI bus, so no card can be listed");
        return cards;
    }
    const auto shown = [&slot](const PciAddress& function) {
        return !slot || slot->matches(function.domain, function.where);
    };
    // With no full header to compare, the kernel's vendor and device files decide whether the
    // function deserves a note; other unreadable functions are passed over silently.
    const auto note = [&](const PciAddress& function, const std::string& why) {
        const std::string device_dir = root + "/" + slot_name(function);
        if (kernel_calls_it_a_card(device_dir, vendor, device)) {
            notes.push_back(device_dir + ": the card's configuration header cannot be read (" +
                            why + "), so it is not listed");
        }
    };
    for (const LibpciBus::PassedOver& entry : bus->passed_over()) {
        if (shown(entry.slot)) {
            note(entry.slot, std::strerror(entry.error));
        }
    }
    for (const std::uint32_t domain : bus->domains()) {
        // A PciLocation carries no domain, so the domain has to be shown before functions() and
        // read_config() are asked about it.
        bus->show_domain(domain);
        for (const PciLocation& where : bus->functions()) {
            CardHeader card;
            card.slot = PciAddress{domain, where};
            if (!shown(card.slot)) {
                continue;
            }
            unsigned got = 0;
            // got counts the bytes stored and stops at the first failed read: if the seventh read
            // fails, it stays at 24 and the note says "24 of 64 bytes".
            for (std::uint32_t dword = 0;
                 got < card.config.size() && bus->read_config(where, got, 4, dword); got += 4) {
                // The lowest byte goes to the lowest offset: 12345678h read at offset 0 is stored
                // as 78h, 56h, 34h, 12h, so config16 at 0 gives 5678h and at 2 gives 1234h.
                for (unsigned n = 0; n < 4; ++n) {
                    card.config.at(got + n) = static_cast<std::uint8_t>(dword >> (8 * n));
                }
            }
            if (got < card.config.size()) {
                note(card.slot, std::to_string(got) + " of 64 bytes");
                continue;
            }
            if (config16(card.config, 0) == vendor && config16(card.config, 2) == device) {
                cards.push_back(card);
            }
        }
    }
    return cards;
}

// Only gathers facts and lets choose_access judge them: the resource file is examined but not
// opened, and no port is touched.
RegisterAccess register_access(const ListingSystem& system, const CardHeader& card,
                               std::uint16_t io_base, std::optional<unsigned> bar_read) {
    AccessFacts facts;
    facts.slot = slot_name(card.slot);
    facts.device_dir = system.devices_root + "/" + facts.slot;
    facts.route = route_answer(system.devices_root, card.slot, io_base, bar_read);
    facts.command = config16(card.config, kPciCommandOffset);
    bool ok = false;
    facts.lockdown = parse_lockdown(read_text(system.lockdown_path, ok));
    const uid_t euid = geteuid();
    facts.user_name = user_name_of(euid);
    if (facts.route.kind == RouteAnswer::Kind::File) {
        const char* path = facts.route.path.c_str();
        // AT_EACCESS tests the effective user and group, which a real open would use, instead of
        // the real ones. Both reading and writing must be allowed.
        facts.can_open_rw = faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) == 0;
        struct stat st {};
        if (::stat(path, &st) == 0) {
            facts.owner = st.st_uid;
            facts.group = st.st_gid;
            facts.mode = st.st_mode;
            facts.owner_name = user_name_of(st.st_uid);
            facts.group_name = group_name_of(st.st_gid);
            facts.process_in_group = process_has_group(st.st_gid);
            facts.listed_in_group = database_lists_member(euid, st.st_gid);
        }
    }
    // The x86 port fallback's own facts, where it has a say.
    if (port_fallback_applies(facts)) {
        // A function supplied by system replaces the probe of the running machine; a null one
        // means the machine itself is asked.
        facts.kernel_ioperm =
            system.kernel_ioperm != nullptr ? system.kernel_ioperm() : running_kernel_ioperm();
        facts.has_cap_sys_rawio =
            system.has_cap_sys_rawio != nullptr ? system.has_cap_sys_rawio() : rawio_permitted();
        facts.program = program_path();
    }
    RegisterAccess result;
    result.verdict = choose_access(facts);
    // A file that refuses this user while the port fallback serves is not the register's route.
    const bool by_ports = result.verdict.access && !facts.can_open_rw;
    // The path is kept when the file is usable, and also when access is refused altogether, so
    // that the refusal can still name the file.
    if (facts.route.kind == RouteAnswer::Kind::File && !by_ports) {
        result.path = facts.route.path;
    }
    return result;
}

}  // namespace adda
