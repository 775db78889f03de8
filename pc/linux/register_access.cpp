// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/register_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "host/privilege.h"

namespace adda {

namespace {

// Reads up to size bytes from the start of a file opened read-only; the count, or -1 with errno.
ssize_t read_start(const std::string& path, void* buf, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, static_cast<char*>(buf) + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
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
    return ok_vendor && ok_device && std::strtoul(vendor.c_str(), nullptr, 16) == card_vendor &&
           std::strtoul(device.c_str(), nullptr, 16) == card_device;
}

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

RouteAnswer route_answer(const std::string& devices_root, const CardSlot& slot, std::uint16_t port,
                         std::optional<unsigned> bar_read) {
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
    if (::lstat(route.path.c_str(), &st) != 0) {
        answer.kind = RouteAnswer::Kind::NoFile;
        answer.why = "the kernel made no resource file for the card's BAR " +
                     std::to_string(*route.bar) + " (" + route.path + ")";
        return answer;
    }
    answer.kind = RouteAnswer::Kind::File;
    return answer;
}

std::string octal_mode(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string user_name_of(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string group_name_of(gid_t gid) {
    const group* gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

bool process_has_group(gid_t gid) {
    if (getegid() == gid) {
        return true;
    }
    const int n = getgroups(0, nullptr);
    if (n <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

bool database_lists_member(uid_t uid, gid_t gid) {
    const passwd* pw = getpwuid(uid);
    if (pw == nullptr) {
        return false;
    }
    const std::string name = pw->pw_name;
    const gid_t primary = pw->pw_gid;
    if (primary == gid) {
        return true;
    }
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    if (getgrouplist(name.c_str(), primary, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        if (getgrouplist(name.c_str(), primary, groups.data(), &n) < 0) {
            return false;
        }
    }
    return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// At most this much of a kernel configuration is read (they are some 300 kB).
constexpr std::size_t kConfigLimit = 4U << 20U;

// A kernel configuration file, opened for reading only when it is a regular file: a FIFO put
// in its place would hold the listing for ever, and a device would be opened. Non-blocking, so
// that the open itself never waits; no link is followed. -1 for anything else.
int open_config(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_gzip(const std::string& path) {
    std::string text;
    const int fd = open_config(path);
    if (fd < 0) {
        return text;
    }
    gzFile file = gzdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return text;
    }
    char chunk[16384];
    int n = 0;
    while (text.size() < kConfigLimit && (n = gzread(file, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (n < 0) {
        text.clear();
    }
    gzclose(file);
    return text;
}

std::string read_plain(const std::string& path) {
    std::string text;
    const int fd = open_config(path);
    if (fd < 0) {
        return text;
    }
    char chunk[16384];
    ssize_t n = 0;
    while (text.size() < kConfigLimit &&
           ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }
    if (n < 0) {
        text.clear();
    }
    ::close(fd);
    return text;
}

bool has_line(const std::string& text, const std::string& line) {
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        const std::size_t end = at + line.size();
        if ((at == 0 || text[at - 1] == '\n') && (end == text.size() || text[end] == '\n')) {
            return true;
        }
    }
    return false;
}

KernelIoperm running_kernel_ioperm() {
    struct utsname names {};
    const std::string plain =
        uname(&names) == 0 ? std::string("/boot/config-") + names.release : std::string();
    return kernel_ioperm_from("/proc/config.gz", plain);
}

const char* lockdown_name(Lockdown state) {
    return state == Lockdown::Integrity ? "integrity" : "confidentiality";
}

}  // namespace

KernelIoperm ioperm_in_kernel_config(const std::string& config) {
    if (config.empty()) {
        return KernelIoperm::Unknown;
    }
    if (has_line(config, "CONFIG_X86_IOPL_IOPERM=y")) {
        return KernelIoperm::Built;
    }
    if (has_line(config, "# CONFIG_X86_IOPL_IOPERM is not set")) {
        return KernelIoperm::Absent;
    }
    return has_line(config, "CONFIG_X86=y") ? KernelIoperm::Built : KernelIoperm::Absent;
}

KernelIoperm kernel_ioperm_from(const std::string& gz_path, const std::string& plain_path) {
    std::string text = read_gzip(gz_path);
    if (text.empty() && !plain_path.empty()) {
        text = read_plain(plain_path);
    }
    return ioperm_in_kernel_config(text);
}

std::vector<CardFunction> find_card_functions(const std::string& root,
                                              const std::optional<PciSlot>& slot,
                                              std::uint16_t vendor, std::uint16_t device,
                                              std::vector<std::string>& notes) {
    std::vector<CardFunction> cards;
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) {
        // No card can be listed, and "none" must not pass for "could not look".
        notes.push_back(root + " cannot be read (" + std::strerror(errno) +
                        "), so no card can be listed");
        return cards;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    for (const std::string& name : names) {
        CardFunction card;
        if (!parse_slot_name(name.c_str(), card.slot) ||
            (slot && !slot->matches(card.slot.domain, card.slot.where))) {
            continue;
        }
        std::string device_dir = root;
        device_dir += '/';
        device_dir += name;
        const ssize_t n =
            read_start(device_dir + "/config", card.config.data(), card.config.size());
        if (n != static_cast<ssize_t>(card.config.size())) {
            if (kernel_calls_it_a_card(device_dir, vendor, device)) {
                notes.push_back(device_dir + ": the card's configuration header cannot be read (" +
                                (n < 0 ? std::string(std::strerror(errno))
                                       : std::to_string(n) + " of 64 bytes") +
                                "), so it is not listed");
            }
            continue;
        }
        if (config16(card.config, 0) == vendor && config16(card.config, 2) == device) {
            cards.push_back(card);
        }
    }
    std::sort(cards.begin(), cards.end(), [](const CardFunction& a, const CardFunction& b) {
        return std::tie(a.slot.domain, a.slot.where) < std::tie(b.slot.domain, b.slot.where);
    });
    return cards;
}

Lockdown parse_lockdown(const std::string& text) {
    if (text.find("[integrity]") != std::string::npos) {
        return Lockdown::Integrity;
    }
    if (text.find("[confidentiality]") != std::string::npos) {
        return Lockdown::Confidentiality;
    }
    return Lockdown::None;
}

AccessVerdict choose_access(const AccessFacts& facts) {
    const auto no = [](std::string reason, std::string fix) {
        return AccessVerdict{false, std::move(reason), std::move(fix)};
    };
    const RouteAnswer& route = facts.route;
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

RegisterAccess register_access(const ListingSystem& system, const CardFunction& card,
                               std::uint16_t io_base, std::optional<unsigned> bar_read) {
    AccessFacts facts;
    facts.slot = slot_name(card.slot);
    facts.device_dir = system.devices_root + "/" + facts.slot;
    facts.route = route_answer(system.devices_root, card.slot, io_base, bar_read);
    bool ok = false;
    facts.lockdown = parse_lockdown(read_text(system.lockdown_path, ok));
    const uid_t euid = geteuid();
    facts.user_name = user_name_of(euid);
    if (facts.route.kind == RouteAnswer::Kind::File) {
        const char* path = facts.route.path.c_str();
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
    if (facts.route.kind == RouteAnswer::Kind::NoFile) {
        facts.kernel_ioperm =
            system.kernel_ioperm != nullptr ? system.kernel_ioperm() : running_kernel_ioperm();
        facts.has_cap_sys_rawio =
            system.has_cap_sys_rawio != nullptr ? system.has_cap_sys_rawio() : rawio_permitted();
        facts.program = program_path();
    }
    RegisterAccess result;
    if (facts.route.kind == RouteAnswer::Kind::File) {
        result.path = facts.route.path;
    }
    result.verdict = choose_access(facts);
    return result;
}

}  // namespace adda
