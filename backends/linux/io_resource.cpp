// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/io_resource.h"

#include <fcntl.h>
#include <unistd.h>

namespace adda {

namespace {

// Fills the table of file calls with the POSIX functions, shared by all callers; open_rw fixes the
// open flags.
int open_rw(const char* path) {
    return ::open(path, O_RDWR | O_CLOEXEC);
}

}  // namespace

const IoResourceCalls& posix_io_resource_calls() {
    static const IoResourceCalls calls{open_rw, ::pread, ::pwrite, ::close};
    return calls;
}

}  // namespace adda
