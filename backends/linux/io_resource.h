// SPDX-License-Identifier: GPL-2.0-or-later
// The card's register through the kernel's per-device I/O resource files in sysfs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace adda {

// Linux exposes every I/O BAR of a PCI device as ROOT/DDDD:BB:DD.F/resourceN: a 2-byte pread
// or pwrite at offset port - start is one inw or outw of that port, done by the kernel, which
// refuses anything outside the BAR. The ranges come from the device's resource file, one line
// "start end flags" per BAR.
struct IoResource {
    std::string path;  // the BAR's file
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // the last port of the range
};

// The I/O BAR, among the devices under root (production: /sys/bus/pci/devices), whose range
// holds both bytes of the 16-bit register at port; the first in device-name order if several
// do. Nullopt, with the reason in why, when none does or root cannot be read.
std::optional<IoResource> find_io_resource(const std::string& root, std::uint16_t port,
                                           std::string& why);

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
