// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/privilege.h"

#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/program_name.h"
#include "services/exit_status.h"

namespace adda {

namespace {

// The kernel's capability sets, through capget and capset themselves: two 32-bit words per
// set (version 3), CAP_SYS_RAWIO a bit of the first.
struct CapabilitySets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
};

constexpr std::uint32_t kRawioBit = 1U << (CAP_SYS_RAWIO % 32);
constexpr std::size_t kRawioWord = CAP_SYS_RAWIO / 32;

// Sets the process's capabilities to CAP_SYS_RAWIO in the sets named (none: every set empty).
int set_rawio_only(bool permitted, bool effective) {
    CapabilitySets caps;
    if (permitted) {
        caps.data[kRawioWord].permitted = kRawioBit;
    }
    if (effective) {
        caps.data[kRawioWord].effective = kRawioBit;
    }
    const int result = syscall(SYS_capset, &caps.header, caps.data.data()) == 0 ? 0 : errno;
    // Ambient capabilities go with the permitted set; cleared here all the same.
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0UL, 0UL, 0UL);
    return result;
}

}  // namespace

int raise_rawio() {
    return set_rawio_only(true, true);
}

std::string user_name_for_command(const char* name) {
    if (name == nullptr) {
        return "$USER";
    }
    const std::string_view text(name);
    const bool plain = !text.empty() && text.size() <= 64 && text.front() != '-' &&
                       text.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
                           std::string_view::npos;
    return plain ? std::string(text) : "$USER";
}

std::string real_user_name_for_command() {
    // The real uid, not $USER or $SUDO_USER: those come from outside and may name anyone.
    const passwd* pw = getpwuid(getuid());
    return user_name_for_command(pw != nullptr ? pw->pw_name : nullptr);
}

int secure_process_start(bool keep_rawio) {
    uid_t ruid = 0;
    uid_t euid = 0;
    uid_t suid = 0;
    gid_t rgid = 0;
    gid_t egid = 0;
    gid_t sgid = 0;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    if (ruid != euid || rgid != egid) {
        print_error(
            "must not be installed setuid or setgid (remove the bit: chmod u-s,g-s "
            "on the program); to reach the card, join the group '%s' that may use its "
            "I/O resource files (sudo adduser %s %s), or grant port access with "
            "setcap cap_sys_rawio+ep",
            kCardAccessGroup, real_user_name_for_command().c_str(), kCardAccessGroup);
        return exit_status::kNoAccess;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) {
        print_error("cannot forbid new privileges (%s)", std::strerror(errno));
        return exit_status::kNoAccess;
    }
    const bool rawio = keep_rawio && rawio_permitted();
    // A process that may still raise a capability is no process that another of the same user
    // may attach to (ptrace) or read the memory of; it stays so once the capability is gone,
    // as it may hold an ioperm grant by then.
    if (rawio && prctl(PR_SET_DUMPABLE, 0UL, 0UL, 0UL, 0UL) != 0) {
        print_error("cannot make the process undumpable (%s)", std::strerror(errno));
        return exit_status::kNoAccess;
    }
    const int err = set_rawio_only(rawio, false);
    if (err != 0) {
        print_error("cannot give up the process's capabilities (%s)", std::strerror(err));
        return exit_status::kNoAccess;
    }
    return -1;
}

int drop_all_capabilities() {
    return set_rawio_only(false, false);
}

bool rawio_permitted() {
    CapabilitySets caps;
    if (syscall(SYS_capget, &caps.header, caps.data.data()) != 0) {
        return false;
    }
    return (caps.data[kRawioWord].permitted & kRawioBit) != 0;
}

std::string program_path() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("adda_test");
}

}  // namespace adda
