// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/io_resource.h"

#include <fcntl.h>
#include <unistd.h>

#include "host/host_calls.h"

namespace adda {

bool resolve_folder(const char* path, std::string& real) {
    return host_calls().realpath(path, real);
}

int hold_folder(const char* path) {
    // An O_PATH descriptor cannot be read or listed; it serves as the base for the openat and
    // faccessat calls below.
    return host_calls().open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

int open_in_folder(int folder, const char* name, int flags) {
    return host_calls().openat(folder, name, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
}

int may_open_rw(int folder, const char* name) {
    // Without AT_EACCESS the real ids would be checked, while an open goes by the effective ones.
    return host_calls().faccessat(folder, name, R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
}

}  // namespace adda
