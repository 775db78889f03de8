// SPDX-License-Identifier: GPL-2.0-or-later
// The host's calls as a test sees them: the kernel's own, with the calls that change or read
// a file recorded in their order, any of them made to fail (a full disk, a signal) and the
// writes made short. In use for the life of the object.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host_calls.h"

namespace adda {

class RecordingHostCalls {
  public:
    RecordingHostCalls() {
        active() = this;
        swap_.emplace(table_);
    }
    ~RecordingHostCalls() {
        swap_.reset();
        active() = nullptr;
    }
    RecordingHostCalls(const RecordingHostCalls&) = delete;
    RecordingHostCalls& operator=(const RecordingHostCalls&) = delete;

    // The nth call of that name from now on (1: the next) fails with err, and does nothing.
    // Names: "write", "read", "pread", "fsync file", "fsync folder", "rename", "unlink",
    // "ftruncate", "mkdir", "faccessat".
    void fail(const std::string& call, int err, int nth = 1) {
        failures_[{call, counts_[call] + nth}] = err;
    }

    // The calls made, by name, in their order.
    const std::vector<std::string>& calls() const { return calls_; }

    // The calls made of the names given, in their order.
    std::vector<std::string> calls_of(const std::vector<std::string>& names) const {
        std::vector<std::string> seen;
        std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(seen), [&](const auto& c) {
            return std::find(names.begin(), names.end(), c) != names.end();
        });
        return seen;
    }

    // The inodes of the folders that fsync was asked to sync, in their order.
    const std::vector<ino_t>& folders_synced() const { return folders_synced_; }

    // A write takes at most this many bytes.
    std::size_t most_per_write = std::numeric_limits<std::size_t>::max();

  private:
    static RecordingHostCalls*& active() {
        static RecordingHostCalls* calls = nullptr;
        return calls;
    }

    // Records the call; its injected errno, or 0 to make it.
    static int step(const std::string& call) {
        RecordingHostCalls& me = *active();
        me.calls_.push_back(call);
        const auto failure = me.failures_.find({call, ++me.counts_[call]});
        return failure == me.failures_.end() ? 0 : failure->second;
    }

    static HostCalls make_table() {
        HostCalls calls = system_host_calls();
        calls.write = [](int fd, const void* buf, std::size_t count) -> ssize_t {
            if (const int err = step("write"); err != 0) {
                errno = err;
                return -1;
            }
            return system_host_calls().write(fd, buf, std::min(count, active()->most_per_write));
        };
        calls.read = [](int fd, void* buf, std::size_t count) -> ssize_t {
            if (const int err = step("read"); err != 0) {
                errno = err;
                return -1;
            }
            return system_host_calls().read(fd, buf, count);
        };
        calls.pread = [](int fd, void* buf, std::size_t count, off_t offset) -> ssize_t {
            if (const int err = step("pread"); err != 0) {
                errno = err;
                return -1;
            }
            return system_host_calls().pread(fd, buf, count, offset);
        };
        calls.fsync = [](int fd) {
            struct stat st {};
            const bool folder = system_host_calls().fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
            if (folder) {
                active()->folders_synced_.push_back(st.st_ino);
            }
            return made(step(folder ? "fsync folder" : "fsync file"),
                        [&] { return system_host_calls().fsync(fd); });
        };
        calls.rename = [](const char* from, const char* to) {
            return made(step("rename"), [&] { return system_host_calls().rename(from, to); });
        };
        calls.unlink = [](const char* path) {
            return made(step("unlink"), [&] { return system_host_calls().unlink(path); });
        };
        calls.ftruncate = [](int fd, off_t length) {
            return made(step("ftruncate"),
                        [&] { return system_host_calls().ftruncate(fd, length); });
        };
        calls.mkdir = [](const char* path, mode_t mode) {
            return made(step("mkdir"), [&] { return system_host_calls().mkdir(path, mode); });
        };
        calls.faccessat = [](int dir_fd, const char* path, int mode, int flags) {
            return made(step("faccessat"),
                        [&] { return system_host_calls().faccessat(dir_fd, path, mode, flags); });
        };
        return calls;
    }

    // -1 with errno err when the call is to fail, else the call's own result.
    template <typename Call>
    static int made(int err, Call call) {
        if (err != 0) {
            errno = err;
            return -1;
        }
        return call();
    }

    HostCalls table_ = make_table();
    std::optional<SwappedHostCalls> swap_;
    std::vector<std::string> calls_;
    std::vector<ino_t> folders_synced_;
    std::map<std::string, int> counts_;
    std::map<std::pair<std::string, int>, int> failures_;
};

}  // namespace adda
