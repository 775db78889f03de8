// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/io_resource.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace adda {

namespace {

bool resolve(const char* path, std::string& real) {
    char buf[PATH_MAX];
    if (::realpath(path, buf) == nullptr) {
        return false;
    }
    real = buf;
    return true;
}

int hold_folder(const char* path) {
    return ::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int open_at(int folder, const char* name, int flags) {
    return ::openat(folder, name, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

int fstat_fd(int fd, struct stat* st) {
    return ::fstat(fd, st);
}

int may_open_rw(int folder, const char* name) {
    return ::faccessat(folder, name, R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW);
}

}  // namespace

const IoResourceCalls& posix_io_resource_calls() {
    static const IoResourceCalls calls{resolve,     hold_folder, open_at,  fstat_fd,
                                       may_open_rw, ::pread,     ::pwrite, ::close};
    return calls;
}

}  // namespace adda
