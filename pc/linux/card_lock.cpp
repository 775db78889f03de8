// SPDX-License-Identifier: GPL-2.0-or-later
#include "pc/linux/card_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "emulation/printable.h"
#include "host/exit_with_message.h"
#include "pc/linux/account_facts.h"
#include "services/exit_status.h"

namespace adda {

namespace {

void sleep_for_ms(unsigned ms) {
    // Through nanosleep, which a signal's handler cuts short: a stop ends the wait at once.
    const struct timespec span {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    nanosleep(&span, nullptr);
}

// The text of a small kernel file, read without following a link or waiting on a FIFO.
std::string read_small_file(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    // The table of a machine's locks is small; a bound keeps a strange one from filling memory.
    while (text.size() < (1U << 20)) {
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

LockWait& wait_setting() {
    static LockWait wait;
    return wait;
}

}  // namespace

const CardLockCalls& system_card_lock_calls() {
    static const CardLockCalls calls{::flock, sleep_for_ms, kProcLocksPath};
    return calls;
}

std::optional<pid_t> flock_holder(std::string_view proc_locks, dev_t dev, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:15:4711 0 EOF"; a waiter's line has "->" after the
    // number and holds nothing.
    std::istringstream lines{std::string(proc_locks)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string number;
        std::string kind;
        std::string mode;
        std::string access;
        long long pid = 0;
        std::string file;
        if (!(words >> number >> kind) || kind != "FLOCK" ||
            !(words >> mode >> access >> pid >> file) || access != "WRITE" || pid <= 0) {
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
            return static_cast<pid_t>(pid);
        }
    }
    return std::nullopt;
}

std::optional<pid_t> lock_holder_of(const std::string& path, const std::string& locks) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return flock_holder(read_small_file(locks.c_str()), st.st_dev, st.st_ino);
}

LockOutcome lock_card_file(int fd, const LockWait& wait, const CardLockCalls& calls) {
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
        struct stat st {};
        if (fstat(fd, &st) == 0) {
            outcome.holder = flock_holder(read_small_file(calls.proc_locks), st.st_dev, st.st_ino);
        }
        if (wait.stop_signal) {
            outcome.stop_signal = wait.stop_signal();
        }
        if (outcome.stop_signal != 0 || step >= steps) {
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

void lock_card(int fd, const std::string& slot, const CardLockCalls& calls) {
    const LockOutcome outcome = lock_card_file(fd, card_wait(), calls);
    if (outcome.taken) {
        return;
    }
    if (outcome.error != 0) {
        exit_with_message(exit_status::kNoAccess, "the lock on the card at %s cannot be taken (%s)",
                          slot.c_str(), std::strerror(outcome.error));
    }
    const std::string holder =
        outcome.holder ? lock_holder_text(*outcome.holder) : std::string("another process");
    if (outcome.stop_signal != 0) {
        exit_with_message(128 + outcome.stop_signal,
                          "card %s is in use by %s; the wait for it was ended by signal %d",
                          slot.c_str(), holder.c_str(), outcome.stop_signal);
    }
    exit_with_message(exit_status::kCardBusy, "card %s is in use by %s", slot.c_str(),
                      holder.c_str());
}

}  // namespace adda
