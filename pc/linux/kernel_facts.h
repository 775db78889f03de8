// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel facts that --list's verdict depends on: whether the running kernel has ioperm, as
// its own configuration says, and whether it is locked down.
#pragma once

#include <string>

namespace adda {

enum class Lockdown { None, Integrity, Confidentiality };

// Whether the running kernel was built with ioperm (CONFIG_X86_IOPL_IOPERM), as its own
// configuration says; the listing asks no port-I/O call to learn it.
enum class KernelIoperm { Built, Absent, Unknown };

// From the text of a kernel configuration: Built or Absent (a kernel from before the option,
// which always had ioperm on x86, is Built; one for another architecture is Absent), or
// Unknown for an empty text.
KernelIoperm ioperm_in_kernel_config(const std::string& config);

// The running kernel's configuration, from gz_path (production: /proc/config.gz), else from
// plain_path (production: /boot/config-RELEASE); Unknown when neither can be read. Only a
// regular file is read (no link followed, never a FIFO or a device, whose open or read could
// wait for ever), and at most 4 MiB of its text.
KernelIoperm kernel_ioperm_from(const std::string& gz_path, const std::string& plain_path);

// The running kernel's ioperm, from /proc/config.gz, else /boot/config-RELEASE.
KernelIoperm running_kernel_ioperm();

// The lockdown state that the kernel's lockdown file shows, e.g. "none [integrity]
// confidentiality"; None when the file is missing or unreadable.
Lockdown parse_lockdown(const std::string& text);

}  // namespace adda
