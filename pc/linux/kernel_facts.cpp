// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/kernel_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>

namespace adda {

namespace {

// At most this much of a kernel configuration is read (they are some 300 kB).
constexpr std::size_t kConfigLimit = 4U << 20U;

// A kernel configuration file, opened for reading only when it is a regular file: a FIFO put
// in its place would hold the listing for ever, and a device would be opened. Non-blocking, so
// that the open itself never waits; no link is followed. -1 for anything else.
int open_config(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_gzip(const std::string& path) {
    std::string text;
    const int fd = open_config(path);
    if (fd < 0) {
        return text;
    }
    gzFile file = gzdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return text;
    }
    char chunk[16384];
    int n = 0;
    while (text.size() < kConfigLimit && (n = gzread(file, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (n < 0) {
        text.clear();
    }
    gzclose(file);
    return text;
}

std::string read_plain(const std::string& path) {
    std::string text;
    const int fd = open_config(path);
    if (fd < 0) {
        return text;
    }
    char chunk[16384];
    ssize_t n = 0;
    while (text.size() < kConfigLimit &&
           ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }
    if (n < 0) {
        text.clear();
    }
    ::close(fd);
    return text;
}

bool has_line(const std::string& text, const std::string& line) {
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        const std::size_t end = at + line.size();
        if ((at == 0 || text[at - 1] == '\n') && (end == text.size() || text[end] == '\n')) {
            return true;
        }
    }
    return false;
}

}  // namespace

KernelIoperm running_kernel_ioperm() {
    struct utsname names {};
    const std::string plain =
        uname(&names) == 0 ? std::string("/boot/config-") + names.release : std::string();
    return kernel_ioperm_from("/proc/config.gz", plain);
}

KernelIoperm ioperm_in_kernel_config(const std::string& config) {
    if (config.empty()) {
        return KernelIoperm::Unknown;
    }
    if (has_line(config, "CONFIG_X86_IOPL_IOPERM=y")) {
        return KernelIoperm::Built;
    }
    if (has_line(config, "# CONFIG_X86_IOPL_IOPERM is not set")) {
        return KernelIoperm::Absent;
    }
    return has_line(config, "CONFIG_X86=y") ? KernelIoperm::Built : KernelIoperm::Absent;
}

KernelIoperm kernel_ioperm_from(const std::string& gz_path, const std::string& plain_path) {
    std::string text = read_gzip(gz_path);
    if (text.empty() && !plain_path.empty()) {
        text = read_plain(plain_path);
    }
    return ioperm_in_kernel_config(text);
}

Lockdown parse_lockdown(const std::string& text) {
    if (text.find("[integrity]") != std::string::npos) {
        return Lockdown::Integrity;
    }
    if (text.find("[confidentiality]") != std::string::npos) {
        return Lockdown::Confidentiality;
    }
    return Lockdown::None;
}

}  // namespace adda
