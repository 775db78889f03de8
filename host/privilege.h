// SPDX-License-Identifier: GPL-2.0-or-later
// The process's privilege: what it may keep at start, and the one capability the x86 port
// fallback may use, for one call.
#pragma once

#include <string>

#include "host/card_group.h"  // IWYU pragma: export

namespace adda {

// The first step of both mains, before any file is opened or any option is read. Returns -1
// to go on, or an exit status after one line on stderr:
//  - a program installed setuid or setgid (real and effective user or group differ) ends at
//    once: such a copy would open the user's files (--log) with another's rights;
//  - no new privileges can be gained through exec (PR_SET_NO_NEW_PRIVS);
//  - the effective, inheritable and ambient sets are emptied; the permitted set keeps only
//    CAP_SYS_RAWIO, and only when keep_rawio is set and the process had it: the x86 port
//    fallback raises it to effective around its one ioperm call, and then drops it too;
//  - a process that keeps CAP_SYS_RAWIO permitted is made undumpable (PR_SET_DUMPABLE 0), so
//    that no other process of the same user can attach to it.
int secure_process_start(bool keep_rawio);

// Empties every capability set: effective, permitted, inheritable and ambient. 0 or an errno
// value.
int drop_all_capabilities();

// CAP_SYS_RAWIO from the permitted set into the effective set (the permitted set keeps it
// alone); 0 or an errno value. The kernel's own call, which the port backend reaches through
// the host's table (host_calls.h), as drop_all_capabilities() and rawio_permitted().
int raise_rawio();

// True when CAP_SYS_RAWIO is in the process's permitted set: the x86 port fallback may raise
// it for its ioperm call.
bool rawio_permitted();

// The program's own file, as a setcap line must name it ("/usr/bin/adda_test"), from
// /proc/self/exe; "adda_test" when the kernel cannot say.
std::string program_path();

// The login name a command line to copy names the user by ("sudo adduser alice adda"): name
// itself when it is a plain login name (letters, digits, '.', '_' and '-', not beginning with
// '-'), else "$USER", for the shell to fill in (null: the user has no name).
std::string user_name_for_command(const char* name);

// The same for the real user of the process: the name of its real uid in the user database.
std::string real_user_name_for_command();

}  // namespace adda
