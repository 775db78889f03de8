// SPDX-License-Identifier: GPL-2.0-or-later
// The card's register through the kernel's per-device I/O resource files in sysfs.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace adda {

// Linux exposes every I/O BAR of a PCI device as /sys/bus/pci/devices/DDDD:BB:DD.F/resourceN: a
// 2-byte pread or pwrite at offset port - start is one inw or outw of that port, done by the
// kernel, which refuses anything outside the BAR. Which file is the card's: card_route.h.
//
// What the backend asks of the kernel for the resource file; tests record through this seam.
struct IoResourceCalls {
    // Opens read/write and close-on-exec; a descriptor, or -1 with errno set.
    int (*open)(const char* path);
    ssize_t (*pread)(int fd, void* buf, std::size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buf, std::size_t count, off_t offset);
    int (*close)(int fd);
};

const IoResourceCalls& posix_io_resource_calls();

}  // namespace adda
