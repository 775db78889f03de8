// SPDX-License-Identifier: GPL-2.0-or-later
#include "host/host_calls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "host/privilege.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define ADDA_HAVE_PORT_IO 1
#else
#define ADDA_HAVE_PORT_IO 0
#endif

namespace adda {

namespace {

void sleep_for_ms(unsigned ms) {
    // Through nanosleep, which a signal's handler cuts short: a stop ends the wait at once.
    const struct timespec span {
        // The split keeps tv_nsec below one second, as nanosleep requires: 1500 ms becomes 1 s and
        // 500000000 ns.
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    nanosleep(&span, nullptr);
}

// On failure real keeps its old value and errno is realpath's; a path longer than PATH_MAX fails
// too.
bool real_path(const char* path, std::string& real) {
    char buf[PATH_MAX];
    if (::realpath(path, buf) == nullptr) {
        return false;
    }
    real = buf;
    return true;
}

#if ADDA_HAVE_PORT_IO
int x86_grant(std::uint16_t port) {
    // Two ports are asked for because a word access covers port and port + 1.
    return ioperm(port, 2, 1) == 0 ? 0 : errno;
}
void x86_out16(std::uint16_t port, std::uint16_t word) {
    // outw takes the value first and the port second, the reverse of this table's order.
    outw(word, port);
}
std::uint16_t x86_in16(std::uint16_t port) {
    return inw(port);
}
#else
int x86_grant(std::uint16_t /*port*/) {
    return ENOSYS;
}
void x86_out16(std::uint16_t /*port*/, std::uint16_t /*word*/) {}
std::uint16_t x86_in16(std::uint16_t /*port*/) {
    return 0xFFFF;
}
#endif

// The entries are matched to HostCalls by position alone, so a new field needs its entry at the
// same place; neighbours of one type, such as stat and lstat, would swap without a compile error.
// open and openat are wrapped because a variadic function does not convert to a pointer with fixed
// parameters.
const HostCalls kSystem{
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    [](int dir_fd, const char* path, int flags, mode_t mode) {
        return ::openat(dir_fd, path, flags, mode);
    },
    ::close,
    ::fstat,
    ::lseek,
    ::stat,
    ::lstat,
    ::read,
    ::pread,
    ::write,
    ::pwrite,
    ::fsync,
    ::ftruncate,
    ::fchmod,
    ::rename,
    ::unlink,
    ::flock,
    ::mkostemp,
    ::faccessat,
    ::mkdir,
    ::getrandom,
    real_path,
    raise_rawio,
    drop_all_capabilities,
    rawio_permitted,
    x86_grant,
    x86_out16,
    x86_in16,
    nullptr,
    sleep_for_ms,
    "/proc",
};

std::atomic<const HostCalls*> in_use{&kSystem};

}  // namespace

const HostCalls& system_host_calls() {
    return kSystem;
}

const HostCalls& host_calls() {
    // The acquire pairs with the release of a swap, so a thread that sees a new table also sees
    // its contents.
    return *in_use.load(std::memory_order_acquire);
}

// The exchange installs the new table and yields the old one in one step; nested swaps must
// therefore end in reverse order.
SwappedHostCalls::SwappedHostCalls(const HostCalls& calls)
    : before_(in_use.exchange(&calls, std::memory_order_acq_rel)) {}

SwappedHostCalls::~SwappedHostCalls() {
    in_use.store(before_, std::memory_order_release);
}

}  // namespace adda
