// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace adda {

void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor is this one.
            if (open("/dev/null", O_RDWR) != fd) {
                std::abort();
            }
        }
    }
}

}  // namespace adda
