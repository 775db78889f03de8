// SPDX-License-Identifier: GPL-2.0-or-later
// The account facts that --list's verdict on a card's register file depends on: the names of
// users and groups, and whether this user is in a group now or will be at the next login.
#pragma once

#include <sys/types.h>

#include <string>

namespace adda {

// The user's login name, or its number when it has none.
std::string user_name_of(uid_t uid);
// The group's name, or its number when it has none.
std::string group_name_of(gid_t gid);
// The group is this process's effective group or among its supplementary groups now.
bool process_has_group(gid_t gid);
// The group database lists the user as a member (or it is the user's primary group): true
// after the user's next login.
bool database_lists_member(uid_t uid, gid_t gid);

}  // namespace adda
