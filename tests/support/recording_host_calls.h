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
#include <functional>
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
    // "ftruncate", "mkdir", "faccessat", "lstat".
    void fail(const std::string& call, int err, int nth = 1) {
        failures_[{call, counts_[call] + nth}] = err;
    }

    // Right after the nth call of that name from now on (1: the next) is made, action runs:
    // what another program could do at that moment (a FIFO put in place of a report while it
    // is written, a file swapped between a look and an open). errno stays the call's.
    void after(const std::string& call, std::function<void()> action, int nth = 1) {
        afterwards_[{call, counts_[call] + nth}] = std::move(action);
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
        calls.write = [](int fd, const void* buf, std::size_t count) {
            return recorded("write", [&] {
                return system_host_calls().write(fd, buf,
                                                 std::min(count, active()->most_per_write));
            });
        };
        calls.read = [](int fd, void* buf, std::size_t count) {
            return recorded("read", [&] { return system_host_calls().read(fd, buf, count); });
        };
        calls.pread = [](int fd, void* buf, std::size_t count, off_t offset) {
            return recorded("pread",
                            [&] { return system_host_calls().pread(fd, buf, count, offset); });
        };
        calls.fsync = [](int fd) {
            struct stat st {};
            const bool folder = system_host_calls().fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
            if (folder) {
                active()->folders_synced_.push_back(st.st_ino);
            }
            return recorded(folder ? "fsync folder" : "fsync file",
                            [&] { return system_host_calls().fsync(fd); });
        };
        calls.rename = [](const char* from, const char* to) {
            return recorded("rename", [&] { return system_host_calls().rename(from, to); });
        };
        calls.unlink = [](const char* path) {
            return recorded("unlink", [&] { return system_host_calls().unlink(path); });
        };
        calls.ftruncate = [](int fd, off_t length) {
            return recorded("ftruncate", [&] { return system_host_calls().ftruncate(fd, length); });
        };
        calls.mkdir = [](const char* path, mode_t mode) {
            return recorded("mkdir", [&] { return system_host_calls().mkdir(path, mode); });
        };
        calls.faccessat = [](int dir_fd, const char* path, int mode, int flags) {
            return recorded("faccessat", [&] {
                return system_host_calls().faccessat(dir_fd, path, mode, flags);
            });
        };
        calls.lstat = [](const char* path, struct stat* st) {
            return recorded("lstat", [&] { return system_host_calls().lstat(path, st); });
        };
        return calls;
    }

    // The call recorded: -1 with errno err when it is to fail, else the call's own result,
    // followed by the action to run after it, if any.
    template <typename Call>
    static auto recorded(const std::string& name, Call call) -> decltype(call()) {
        if (const int err = step(name); err != 0) {
            errno = err;
            return -1;
        }
        const auto result = call();
        RecordingHostCalls& me = *active();
        const auto action = me.afterwards_.find({name, me.counts_[name]});
        if (action != me.afterwards_.end()) {
            const int err = errno;
            const std::function<void()> run = std::move(action->second);
            me.afterwards_.erase(action);
            run();
            errno = err;
        }
        return result;
    }

    HostCalls table_ = make_table();
    std::optional<SwappedHostCalls> swap_;
    std::vector<std::string> calls_;
    std::vector<ino_t> folders_synced_;
    std::map<std::string, int> counts_;
    std::map<std::pair<std::string, int>, int> failures_;
    std::map<std::pair<std::string, int>, std::function<void()>> afterwards_;
};

}  // namespace adda
