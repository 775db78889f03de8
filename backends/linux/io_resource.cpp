// SPDX-License-Identifier: GPL-2.0-or-later
#include "backends/linux/io_resource.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace adda {

namespace {

// IORESOURCE_IO in the flags column of a device's resource file.
constexpr std::uint64_t kIoResourceFlag = 0x100;
// Lines 0 to 5 are the BARs that have a resourceN file; the ROM and bridge windows follow.
constexpr unsigned kBarCount = 6;

std::vector<std::string> device_names(const std::string& root, int& err) {
    std::vector<std::string> names;
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) {
        err = errno;
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    err = 0;
    return names;
}

int open_rw(const char* path) {
    return ::open(path, O_RDWR | O_CLOEXEC);
}

}  // namespace

std::optional<IoResource> find_io_resource(const std::string& root, std::uint16_t port,
                                           std::string& why) {
    int err = 0;
    const std::vector<std::string> names = device_names(root, err);
    if (err != 0) {
        why = root + " cannot be read (" + std::strerror(err) + ")";
        return std::nullopt;
    }
    const std::uint64_t first = port;
    const std::uint64_t last = first + 1;
    for (const std::string& name : names) {
        std::string dir = root;
        dir += '/';
        dir += name;
        std::FILE* table = std::fopen((dir + "/resource").c_str(), "re");
        if (table == nullptr) {
            continue;
        }
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t flags = 0;
        for (unsigned bar = 0; bar < kBarCount; ++bar) {
            if (std::fscanf(table, "%" SCNx64 " %" SCNx64 " %" SCNx64, &start, &end, &flags) != 3) {
                break;
            }
            if ((flags & kIoResourceFlag) != 0 && start <= first && last <= end) {
                std::fclose(table);
                return IoResource{dir + "/resource" + std::to_string(bar), start, end};
            }
        }
        std::fclose(table);
    }
    why = "no PCI device under " + root + " has an I/O range that holds it";
    return std::nullopt;
}

const IoResourceCalls& posix_io_resource_calls() {
    static const IoResourceCalls calls{open_rw, ::pread, ::pwrite, ::close};
    return calls;
}

}  // namespace adda
