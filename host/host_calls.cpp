// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/host_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "host/privilege.h"

namespace adda {

namespace {

void sleep_for_ms(unsigned ms) {
    // Through nanosleep, which a signal's handler cuts short: a stop ends the wait at once.
    const struct timespec span {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    nanosleep(&span, nullptr);
}

const HostCalls kSystem{
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    [](int dir_fd, const char* path, int flags, mode_t mode) {
        return ::openat(dir_fd, path, flags, mode);
    },
    ::close,
    ::fstat,
    ::stat,
    ::lstat,
    ::read,
    ::pread,
    ::write,
    ::fsync,
    ::ftruncate,
    ::fchmod,
    ::rename,
    ::unlink,
    ::flock,
    ::mkostemp,
    raise_rawio,
    drop_all_capabilities,
    sleep_for_ms,
    "/proc",
};

std::atomic<const HostCalls*> in_use{&kSystem};

}  // namespace

const HostCalls& system_host_calls() {
    return kSystem;
}

const HostCalls& host_calls() {
    return *in_use.load(std::memory_order_acquire);
}

SwappedHostCalls::SwappedHostCalls(const HostCalls& calls)
    : before_(in_use.exchange(&calls, std::memory_order_acq_rel)) {}

SwappedHostCalls::~SwappedHostCalls() {
    in_use.store(before_, std::memory_order_release);
}

}  // namespace adda
