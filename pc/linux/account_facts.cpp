// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/account_facts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace adda {

// Answers questions about users and groups from two sources: the account databases, and the
// credentials this process holds now. The two can differ, since a membership added after login is
// in the database but not yet in the process.
std::string user_name_of(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string group_name_of(gid_t gid) {
    const group* gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

bool process_has_group(gid_t gid) {
    // Asked separately, because getgroups need not include the effective group.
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
    // Copied because pw points to storage that later account lookups may overwrite.
    const std::string name = pw->pw_name;
    const gid_t primary = pw->pw_gid;
    if (primary == gid) {
        return true;
    }
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // When 64 entries are too few, the call fails and sets n to the number needed: for 100 groups,
    // the second try has room for 100.
    if (getgrouplist(name.c_str(), primary, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        if (getgrouplist(name.c_str(), primary, groups.data(), &n) < 0) {
            return false;
        }
    }
    // Only the first n entries are filled in; the zeros after them would pass for group 0.
    return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

}  // namespace adda
