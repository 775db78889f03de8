// SPDX-License-Identifier: GPL-2.0-or-later
// One test per card at a time: an exclusive lock on the card, taken before the first register
// access and held until the card's register is let go, at the program's end. Two programs that
// drove one card at once would interleave their register sequences (one's 0x0081 between the
// other's writes and its read), and both would show readings that are silently wrong.
//
// The lock belongs to the card itself, not to the route: a flock(2) on the card's own sysfs
// folder (the function's real folder, which devices/<slot> links to), opened read-only as a
// directory through the folder the route holds. The resource file's route and the x86 port
// fallback take the same lock, so no two programs drive one card whichever route each takes,
// and a program on another card is never kept waiting; the kernel lets the lock go when the
// holder dies, however it dies. Whoever may read the folder may take it, a member of the card's
// group with no capability as well as root: the lock keeps the test programs off each other,
// while the resource file's mode and CAP_SYS_RAWIO decide who may drive the card at all.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_calls.h"

namespace adda {

inline constexpr const char* kProcRoot = "/proc";

// The flock locks, shared or exclusive, held on the file (dev, inode), from a text in the
// kernel's layout of /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 00:15:4711 0 EOF") or of the
// "lock:" lines of a /proc/PID/fdinfo file; a waiter's line ("1: -> FLOCK ...") holds nothing.
// pids: the number the kernel recorded for each, the process that took the lock as this PID
// namespace sees it (0 or less when it cannot say: a process in another namespace, or one that
// is gone). It is not always the holder: a child that inherited the descriptor holds the lock
// after its parent that took it has gone, and the number may since be another process's.
struct FlockEntries {
    bool held = false;
    std::vector<long long> pids;
};
FlockEntries flocks_on(std::string_view table, dev_t dev, ino_t inode);

// Who holds a flock on the file (dev, inode), found under proc (production: /proc): whether one
// is held at all (proc/locks), and the process that holds it now, found by the lock lines of
// every process's fdinfo (proc/PID/fdinfo/FD): the lowest-numbered that took it and still holds
// it, else the lowest-numbered that holds it at all. The number /proc/locks recorded is taken alone
// only for a process that is there but whose descriptors cannot be looked at (another user's, to
// one who is not root). pid is empty when no process can be named: "another process".
struct LockHolder {
    bool held = false;
    std::optional<pid_t> pid;
};
LockHolder lock_holder(const std::string& proc, dev_t dev, ino_t inode);

// The same for the file or folder at path (a link is followed), without opening it; nothing
// held when it cannot be looked at.
LockHolder lock_holder_of(const std::string& path, const std::string& proc = kProcRoot);

// The holder as the lock's message names it: "process N (COMMAND, user NAME)", the command from
// PROC/N/comm and the user from the real uid in PROC/N/status (its login name, else the
// number), each made safe to print; what cannot be read is left out ("process N" alone for a
// process gone or hidden from this user). proc: the kernel's process folder.
std::string lock_holder_text(pid_t pid, const std::string& proc = "/proc");

// How long a program waits for a card another one holds (--wait), and what ends the wait
// early: a signal that asks the program to stop (its number, else 0).
struct LockWait {
    double seconds = 0;
    std::function<int()> stop_signal;
};

struct LockOutcome {
    bool taken = false;
    std::optional<pid_t> holder;  // when not taken: who holds the card, when known
    int stop_signal = 0;          // when not taken: the signal that ended the wait
    int error = 0;                // when not taken: flock's errno other than EWOULDBLOCK
};

// Takes the exclusive lock on fd at once, or tries again every 100 ms for up to wait.seconds.
// What it asks of the kernel and the clock (flock, the sleep between tries, where the holder is
// looked for) is the host's table's; tests replace the clock.
LockOutcome lock_card_file(int fd, const LockWait& wait, const HostCalls& calls = host_calls());

// The wait of this program's runs (set once from --wait, and the run's stop signal).
void set_card_wait(LockWait wait);
const LockWait& card_wait();
// What lock_card() calls once the lock is taken, at once or after the wait: the card is the
// program's from then on (an unattended run's time begins). Empty: nothing.
void set_card_held(std::function<void()> held);

// Holds the card on fd (the card's folder, opened read-only) for as long as fd stays open (the
// card's register keeps it until it is let go at the program's end), or throws a RunFailure
// (services/run_failure.h) that ends the run: "card SLOT is in use by process N (COMMAND, user
// NAME)" (lock_holder_text) with status 5 (card busy), also when a signal ended the wait ("...; the
// wait for it was ended by SIGTERM"), or status 4 when flock failed.
void lock_card(int fd, const std::string& slot, const HostCalls& calls = host_calls());

}  // namespace adda
