// SPDX-License-Identifier: GPL-2.0-or-later
// The card's register through the kernel's per-device I/O resource files in sysfs.
#pragma once

#include <string>

namespace adda {

// Linux exposes every I/O BAR of a PCI device as /sys/bus/pci/devices/DDDD:BB:DD.F/resourceN: a
// 2-byte pread or pwrite at offset port - start is one inw or outw of that port, done by the
// kernel, which refuses anything outside the BAR. Which file is the card's: card_route.h.
//
// The route reaches the card through its own folder, held open: every file of the card is opened
// relative to that descriptor, so a device that takes the card's slot later, or a name swapped
// in the tree, is never what a later open reaches.
//
// How the route asks the kernel for the card's folder and files, each through the host's table
// in use (host_calls.h), which tests swap to record and inject; the reads, writes, fstat and
// close of the descriptors these give are the table's own.

// The folder's real path, every symbolic link on the way resolved (realpath); false with errno
// set.
bool resolve_folder(const char* path, std::string& real);

// Holds a folder: O_PATH | O_DIRECTORY | O_NOFOLLOW, close-on-exec, so that a symbolic link as
// the last name is refused. A descriptor, or -1 with errno set.
int hold_folder(const char* path);

// Opens name inside a held folder with flags (O_RDONLY, O_RDWR or O_PATH), never following a
// symbolic link, close-on-exec and never taking a terminal; -1 with errno set.
int open_in_folder(int folder, const char* name, int flags);

// Whether this process's effective ids may open name inside a held folder for reading and
// writing, never following a symbolic link: 0, or -1 with errno set. Opens nothing.
int may_open_rw(int folder, const char* name);

}  // namespace adda
