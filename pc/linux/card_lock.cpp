// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/card_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "formats/printable.h"
#include "formats/signal_text.h"
#include "pc/linux/account_facts.h"
#include "services/exit_status.h"
#include "services/run_failure.h"

namespace adda {

namespace {

// The text of a small kernel file, read without following a link or waiting on a FIFO; at most
// limit bytes.
std::string read_small_file(int at, const char* path, std::size_t limit) {
    std::string text;
    const int fd = openat(at, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    while (text.size() < limit) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// The table of a machine's locks is small; a bound keeps a strange one from filling memory. An
// fdinfo file is a few lines, more for an epoll or inotify descriptor.
constexpr std::size_t kLocksLimit = 1U << 20;
constexpr std::size_t kFdinfoLimit = 1U << 16;

bool all_digits(const char* name) {
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// Whether one of the process's descriptors holds a flock on (dev, inode): 1 yes, 0 no, -1 its
// descriptors cannot be looked at (-2: the process is gone).
int process_holds(int proc_fd, const char* pid, dev_t dev, ino_t inode) {
    const std::string fdinfo = std::string(pid) + "/fdinfo";
    const int dir_fd = openat(proc_fd, fdinfo.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (dir_fd < 0) {
        return errno == ENOENT || errno == ESRCH ? -2 : -1;
    }
    DIR* dir = fdopendir(dir_fd);
    if (dir == nullptr) {
        close(dir_fd);
        return -1;
    }
    int holds = 0;
    while (const dirent* entry = readdir(dir)) {
        if (all_digits(entry->d_name) &&
            flocks_on(read_small_file(dirfd(dir), entry->d_name, kFdinfoLimit), dev, inode).held) {
            holds = 1;
            break;
        }
    }
    closedir(dir);
    return holds;
}

LockWait& wait_setting() {
    static LockWait wait;
    return wait;
}

std::function<void()>& held_setting() {
    static std::function<void()> held;
    return held;
}

}  // namespace

FlockEntries flocks_on(std::string_view table, dev_t dev, ino_t inode) {
    FlockEntries entries;
    std::istringstream lines{std::string(table)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string number;
        // An fdinfo file's lock lines begin "lock:", then the line as /proc/locks shows it.
        if (!(words >> number)) {
            continue;
        }
        if (number == "lock:" && !(words >> number)) {
            continue;
        }
        std::string kind;
        std::string mode;
        std::string access;
        long long pid = 0;
        std::string file;
        if (number.empty() || number.back() != ':' || !(words >> kind) || kind != "FLOCK" ||
            !(words >> mode >> access >> pid >> file) || (access != "WRITE" && access != "READ")) {
            continue;
        }
        unsigned major_number = 0;
        unsigned minor_number = 0;
        unsigned long long inode_number = 0;
        int used = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu%n", &major_number, &minor_number, &inode_number,
                        &used) == 3 &&
            static_cast<std::size_t>(used) == file.size() && major_number == major(dev) &&
            minor_number == minor(dev) && inode_number == inode) {
            entries.held = true;
            entries.pids.push_back(pid);
        }
    }
    return entries;
}

LockHolder lock_holder(const std::string& proc, dev_t dev, ino_t inode) {
    LockHolder holder;
    const int proc_fd = open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) {
        return holder;
    }
    const FlockEntries entries =
        flocks_on(read_small_file(proc_fd, "locks", kLocksLimit), dev, inode);
    holder.held = entries.held;
    DIR* dir = entries.held ? fdopendir(dup(proc_fd)) : nullptr;
    // The lowest-numbered of each kind, whatever order the folder lists them in.
    std::optional<pid_t> taker;         // holds it, and took it
    std::optional<pid_t> other;         // holds it through a descriptor it did not lock
    std::optional<pid_t> taker_unseen;  // took it, but its descriptors are hidden
    const auto keep_lowest = [](std::optional<pid_t>& kept, pid_t pid) {
        if (!kept || pid < *kept) {
            kept = pid;
        }
    };
    while (dir != nullptr) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (!all_digits(entry->d_name) || std::strlen(entry->d_name) > 9) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        const bool recorded =
            std::find(entries.pids.begin(), entries.pids.end(), pid) != entries.pids.end();
        const int holds = process_holds(proc_fd, entry->d_name, dev, inode);
        if (holds == 1) {
            keep_lowest(recorded ? taker : other, pid);
        } else if (holds == -1 && recorded) {
            keep_lowest(taker_unseen, pid);
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    close(proc_fd);
    holder.pid = taker ? taker : other ? other : taker_unseen;
    return holder;
}
LockHolder lock_holder_of(const std::string& path, const std::string& proc) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return LockHolder{};
    }
    return lock_holder(proc, st.st_dev, st.st_ino);
}

LockOutcome lock_card_file(int fd, const LockWait& wait, const HostCalls& calls) {
    LockOutcome outcome;
    // 100 ms steps: a card let go is taken within a tenth of a second, at ten wake-ups a second.
    const double steps_wanted = std::ceil(wait.seconds * 10.0);
    const auto steps = static_cast<unsigned long>(steps_wanted > 0 ? steps_wanted : 0);
    for (unsigned long step = 0;; ++step) {
        if (calls.flock(fd, LOCK_EX | LOCK_NB) == 0) {
            outcome.taken = true;
            return outcome;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            outcome.error = errno;
            return outcome;
        }
        if (wait.stop_signal) {
            outcome.stop_signal = wait.stop_signal();
        }
        if (outcome.stop_signal != 0 || step >= steps) {
            // Who holds it is looked for once, when the wait is over: the look reads every
            // process's descriptors.
            struct stat st {};
            if (calls.fstat(fd, &st) == 0) {
                outcome.holder = lock_holder(calls.proc, st.st_dev, st.st_ino).pid;
            }
            return outcome;
        }
        calls.sleep_ms(100);
    }
}

std::string lock_holder_text(pid_t pid, const std::string& proc) {
    const std::string folder = proc + "/" + std::to_string(pid);
    std::vector<std::string> facts;
    std::string command;
    if (std::ifstream comm(folder + "/comm"); std::getline(comm, command) && !command.empty()) {
        facts.push_back(printable(command));
    }
    std::ifstream status(folder + "/status");
    for (std::string line; std::getline(status, line);) {
        // "Uid:\treal\teffective\tsaved\tfilesystem": the real user is who ran it.
        unsigned long uid = 0;
        if (line.rfind("Uid:", 0) == 0 && (std::istringstream(line.substr(4)) >> uid)) {
            facts.push_back("user " + printable(user_name_of(static_cast<uid_t>(uid))));
            break;
        }
    }
    std::string text = "process " + std::to_string(pid);
    for (std::size_t i = 0; i < facts.size(); ++i) {
        text += (i == 0 ? " (" : ", ") + facts[i];
    }
    return facts.empty() ? text : text + ")";
}

void set_card_wait(LockWait wait) {
    wait_setting() = std::move(wait);
}

const LockWait& card_wait() {
    return wait_setting();
}

void set_card_held(std::function<void()> held) {
    held_setting() = std::move(held);
}

void lock_card(int fd, const std::string& slot, const HostCalls& calls) {
    const LockOutcome outcome = lock_card_file(fd, card_wait(), calls);
    if (outcome.taken) {
        if (held_setting()) {
            held_setting()();
        }
        return;
    }
    if (outcome.error != 0) {
        throw_run_failure(exit_status::kNoAccess, "the lock on the card at %s cannot be taken (%s)",
                          slot.c_str(), std::strerror(outcome.error));
    }
    const std::string holder =
        outcome.holder ? lock_holder_text(*outcome.holder) : std::string("another process");
    if (outcome.stop_signal != 0) {
        // The card was busy for the whole of the wait that the signal cut short: a busy card,
        // as when the wait runs out, with the signal named.
        throw_run_failure(exit_status::kCardBusy,
                          "card %s is in use by %s; the wait for it was ended by %s", slot.c_str(),
                          holder.c_str(), signal_name(outcome.stop_signal).c_str());
    }
    throw_run_failure(exit_status::kCardBusy, "card %s is in use by %s", slot.c_str(),
                      holder.c_str());
}

}  // namespace adda
