// SPDX-License-Identifier: GPL-2.0-or-later
// The host's calls that the files, the record, the results store (outside SQLite and libpq), the
// capabilities, the card's register route, the x86 ports and the card's lock make, in one
// table: production runs on the kernel's own, and a test swaps in one that records the calls in
// their order or makes one of them fail (a full disk, a signal, a short write, a refused
// ioperm), as root or not, and never touches a port.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace adda {

// Whether the running kernel has ioperm (pc/linux/kernel_facts.h).
enum class KernelIoperm;

struct HostCalls {
    // Files: as the calls of the same name (open and openat always given a mode).
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    int (*fstat)(int fd, struct stat* st);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    ssize_t (*read)(int fd, void* buf, std::size_t count);
    ssize_t (*pread)(int fd, void* buf, std::size_t count, off_t offset);
    ssize_t (*write)(int fd, const void* buf, std::size_t count);
    ssize_t (*pwrite)(int fd, const void* buf, std::size_t count, off_t offset);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*fchmod)(int fd, mode_t mode);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    int (*flock)(int fd, int operation);
    int (*mkostemp)(char* name_template, int flags);
    int (*faccessat)(int dir_fd, const char* path, int mode, int flags);
    int (*mkdir)(const char* path, mode_t mode);
    // Random bytes from the kernel's source (getrandom).
    ssize_t (*getrandom)(void* buf, std::size_t count, unsigned flags);
    // The real path of path, every symbolic link on the way resolved (realpath); false with
    // errno set.
    bool (*realpath)(const char* path, std::string& real);

    // The capabilities: CAP_SYS_RAWIO from the permitted set into the effective set, for the
    // x86 port fallback's ioperm call, and every set emptied (0 or an errno value); whether
    // CAP_SYS_RAWIO is in the permitted set.
    int (*raise_rawio)();
    int (*drop_all_capabilities)();
    bool (*rawio_permitted)();

    // The x86 ports: ioperm for the two bytes at port (0, or an errno value: ENOSYS on a
    // processor without port I/O; the kernel asks for CAP_SYS_RAWIO in the effective set), and
    // the processor's in and out of a word. Whether the running kernel has ioperm, as its
    // configuration says (asks no port); null: the real PC reads the running kernel's own.
    int (*ioperm)(std::uint16_t port);
    void (*out16)(std::uint16_t port, std::uint16_t word);
    std::uint16_t (*in16)(std::uint16_t port);
    KernelIoperm (*kernel_ioperm)();

    // The card's lock: a sleep of up to ms milliseconds, cut short by a signal, between tries;
    // and where the holder is looked for (production: /proc).
    void (*sleep_ms)(unsigned ms);
    const char* proc;
};

// The kernel's own calls.
const HostCalls& system_host_calls();

// The table in use: the kernel's, unless a test has swapped another in.
const HostCalls& host_calls();

// Puts calls in place of the table in use for as long as it lives, and the one before back
// after; calls must outlive it. For tests: one swap at a time, made and ended on one thread.
class SwappedHostCalls {
  public:
    explicit SwappedHostCalls(const HostCalls& calls);
    ~SwappedHostCalls();
    SwappedHostCalls(const SwappedHostCalls&) = delete;
    SwappedHostCalls& operator=(const SwappedHostCalls&) = delete;

  private:
    const HostCalls* before_;
};

}  // namespace adda
